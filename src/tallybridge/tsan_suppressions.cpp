// Linked into the job only in the ThreadSanitizer build, whose runs in the tests are given no
// TSAN_OPTIONS.

// qpdf's default logger is a function-local static made on first use. libqpdf is not built with
// the sanitizer, so the sanitizer does not see the guard's fast path that orders the workers'
// later uses after its making, and takes them for a race with the allocation.
extern "C" const char* __tsan_default_suppressions() { return "race:QPDFLogger::create\n"; }
