// Fontconfig 2.14 loses a few bytes while it parses its configuration files;
// that leak is not ours and would fail every sanitizer run of these tests.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
