# Sanitizer and libFuzzer settings shared by fuzz/run and fuzz/campaign (sourced).
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0:handle_abort=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Per input: a hang is anything over 60 s of wall time (an input takes milliseconds; the
# margin is for campaigns run at low priority beside other work, and the targets that drive
# coroutines report a wait of their own after 30 s); memory limits well above what one input
# needs.
limits=(-timeout=60 -rss_limit_mb=2048 -malloc_limit_mb=1024 -detect_leaks=1)
