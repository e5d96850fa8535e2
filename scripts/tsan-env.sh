# Sourced by the scripts that run tests under ThreadSanitizer (test.sh, stress-tests.sh): which
# stages run there, what they leave out, and the sanitizer's options. Needs $root.

# The tests of the concurrent code, in a gcc build of their own.
tsan_targets=(support_tests rcl_service_tests tunnel_tests)
tsan_cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARNWICK_TSAN=ON)
# Left out there: the 20 MiB messages each way. Every byte copied is checked under it, and on a
# loaded machine the answer takes longer than the cloud peer waits; the other builds run it.
tsan_exclude=LargeMessagesBothWays
# suppress_equal_addresses=0: by default the sanitizer files the address of each race it finds
# before it matches the suppressions, searches that list for every race, and drops any later
# race at a filed address. Every 8 bytes of a buffer handed over inside gRPC or Cyclone is such
# a race: the search grew quadratic (minutes for a 4 MB map, 24 streaming calls past the cloud
# peer's wait), and a real race in memory used again went unreported.
tsan_options="suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 suppress_equal_addresses=0"
