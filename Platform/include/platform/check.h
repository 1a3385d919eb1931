// Argument checks at the top of a function that reports failure by value:
//
//     return_val_if_fail(buffer != nullptr, kStatusBadArgument);
//
// The caller's mistake becomes the function's failure result instead of a
// crash further in, and the check reads as one line.
#pragma once

#define return_val_if_fail(condition, value)                                                       \
    do {                                                                                           \
        if (!(condition))                                                                          \
            return (value);                                                                        \
    } while (0)

#define return_if_fail(condition)                                                                  \
    do {                                                                                           \
        if (!(condition))                                                                          \
            return;                                                                                \
    } while (0)
