// The assertion that guards preconditions and invariants in the engine, the
// encodings and the vector code.
#pragma once

// Broken preconditions and invariants stop the process in every build type
// (NDEBUG does not remove this), naming the expression, file, line and the
// plain name of the function in which the test stands.
[[noreturn]] void hk_assert_fail(const char* expr, const char* file, unsigned line,
                                 const char* func);
#define HK_ASSERT(expr) ((expr) ? (void)0 : hk_assert_fail(#expr, __FILE__, __LINE__, __func__))
// The same, naming the entry point whose step the test guards when it stands
// in a helper that the entry point's loop is built from.
#define HK_ASSERT_IN(expr, func) ((expr) ? (void)0 : hk_assert_fail(#expr, __FILE__, __LINE__, func))
