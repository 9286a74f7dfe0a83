/*
 * Checks the message, text and structured forms of an errno value against one table, and that
 * `last_error` picks up the calling thread's errno.
 */
#include "os/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace os {
namespace {

TEST(ErrorTextTest, MessageTextAndStructuredFormsOfAnErrorNumber) {
    struct Case {
        int number;
        const char* message;
        const char* text;
        const char* structured;
    };
    // EMFILE is a known error and 4242 is not, yet both are Uncategorized. For the unknown one the
    // number itself becomes part of the message.
    const Case cases[] = {
        {ENOENT, "No such file or directory", "No such file or directory (os error 2)",
         "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }"},
        {EACCES, "Permission denied", "Permission denied (os error 13)",
         "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }"},
        {EMFILE, "Too many open files", "Too many open files (os error 24)",
         "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }"},
        {4242, "Unknown error 4242", "Unknown error 4242 (os error 4242)",
         "Os { code: 4242, kind: Uncategorized, message: \"Unknown error 4242\" }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_message(c.number), c.message);
        EXPECT_EQ(error_text(c.number), c.text);
        EXPECT_EQ(error_structured(c.number), c.structured);
        EXPECT_EQ(SysError{c.number}.text(), c.text);
    }
}

TEST(ErrorTextTest, LastErrorTakesErrno) {
    // Set right before the call, since a library call in between could overwrite errno.
    errno = EEXIST;
    EXPECT_EQ(last_error(), SysError{EEXIST});
}

}  // namespace
}  // namespace os
