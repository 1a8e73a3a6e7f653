# Sanitizer and libFuzzer settings shared by fuzz/run and fuzz/campaign (sourced).
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:handle_abort=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Per input: a hang is anything over 10 s (an input takes milliseconds); memory limits well
# above what one input needs.
limits=(-timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=1024 -detect_leaks=1)
