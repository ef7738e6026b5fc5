# The base64 tests once more with the codec kept to its scalar path, which
# the AVX2 path otherwise hides on a processor that has it. (The test
# executable is made after this file; add_test finds it by name.)
add_test(NAME base64_scalar_path COMMAND test_tools --gtest_filter=Base64*)
set_tests_properties(base64_scalar_path PROPERTIES LABELS tools ENVIRONMENT ZMR_BASE64=scalar TIMEOUT 300)
