/*
 * Puts one question to CTerminalAsker per table row, with string streams in place of the terminal,
 * and checks both the answer and the exact text that reaches the error stream.
 */
#include "cli/CTerminalAsker.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

struct ASK_CASE {
    const char* pszName;
    bool bYes;
    bool bTerminal;
    const char* pszInput;
    bool bAnswer;
    const char* pszPrinted;
};

// The no-terminal row has "y" waiting in its input and still expects a no: a piped answer must not
// pass for a typed one.
const ASK_CASE kCases[] = {
    {"YesFlagAnswersWithoutAsking", true, false, "", true, ""},
    {"NoTerminalIsNo", false, false, "y\n", false, "Erase /dev/sdx? [y/N] no (no terminal; use --yes)\n"},
    {"TypedY", false, true, "y\n", true, "Erase /dev/sdx? [y/N] "},
    {"TypedYesAnyCase", false, true, "YeS\n", true, "Erase /dev/sdx? [y/N] "},
    {"EnterIsNo", false, true, "\n", false, "Erase /dev/sdx? [y/N] "},
    {"OtherWordIsNo", false, true, "yep\n", false, "Erase /dev/sdx? [y/N] "},
    {"EndOfInputIsNo", false, true, "", false, "Erase /dev/sdx? [y/N] "},
};

class TerminalAskerTest : public testing::TestWithParam<ASK_CASE> {};

TEST_P(TerminalAskerTest, AnswersByTheOneRule) {
    const ASK_CASE& c = GetParam();
    std::istringstream in(c.pszInput);
    std::ostringstream err;
    CTerminalAsker asker(c.bYes, in, err, c.bTerminal);
    // A box's line breaks become one terminal line.
    EXPECT_EQ(asker.Ask({"Erase\n/dev/sdx?\n"}), c.bAnswer);
    EXPECT_EQ(err.str(), c.pszPrinted);
}

// GoogleTest needs row names that are unique within the suite and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TerminalAskerTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ASK_CASE>& i) { return i.param.pszName; });

} // namespace
