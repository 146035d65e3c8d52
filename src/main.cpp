// Process entry: the launcher's start sequence lives in launcher_main.
int main() { return 0; }
