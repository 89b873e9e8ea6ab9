// Default options of the sanitizer runtimes, linked into every program of
// a sanitized build. The tests start programs with a bare environment, so
// the *SAN_OPTIONS variables would not reach them; these still apply, and
// a variable set by hand still overrides them.

extern "C" {

__attribute__((used, visibility("default"))) const char*
__asan_default_options() {
  return "detect_stack_use_after_return=1:strict_init_order=1:"
         "check_initialization_order=1";
}

// Stop at the first report: a finding must fail the test that caused it.
__attribute__((used, visibility("default"))) const char*
__ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

__attribute__((used, visibility("default"))) const char*
__tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

}  // extern "C"
