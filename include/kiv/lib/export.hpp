#pragma once
// libkiv.so.1 is built with hidden visibility: a declaration is part of what it
// exports only when marked KIV_LIB_API. Callers see the same attribute, which
// changes nothing for them on ELF.
#if defined(__GNUC__) || defined(__clang__)
#define KIV_LIB_API __attribute__((visibility("default")))
#else
#define KIV_LIB_API
#endif
