// GLib and GIO synchronise through their own futex-based locks, which ThreadSanitizer
// does not see: the GDBus worker thread freeing what our thread allocated then looks
// like a race. Our code takes no callbacks from these libraries, so a report with one
// of their frames in it is not about our code. Unused outside ThreadSanitizer builds.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libglib-2.0.so\n"
           "race:libgio-2.0.so\n"
           "race:libsecret-1.so\n";
}
