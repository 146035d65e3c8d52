// The stand-in engine: plays the application's engine in process tests.
int main() { return 0; }
