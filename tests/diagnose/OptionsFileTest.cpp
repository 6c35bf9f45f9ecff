/*
 * Pins the text form of the test options and the rules for loading and saving it. Formatting and
 * parsing are checked against one default text and a table of odd inputs, then the file functions
 * run on paths in a temporary folder. Loading replaces whatever the caller's options held and
 * creates a missing file, while saving needs the file to exist already.
 */
#include "diagnose/TestOptions.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

const char* const kDefaultFile =
    "FormatAfterDone=FALSE\r\nQuickTest=TRUE\r\nReadOnly=FALSE\r\nStopAtError=TRUE\r\n"
    "Verify=TRUE\r\nWriteOnly=FALSE\r\nFormatType=FAT16\r\nErrLimit=50\r\n";

// Binary mode keeps the CR LF pairs as they are, so comparisons cover the line ends too.
std::string ReadFile(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& strPath, const std::string& strText) {
    // The temporary stream is closed at the end of the statement, so the text is on file before
    // the caller goes on.
    std::ofstream(strPath, std::ios::binary) << strText;
}

TEST(OptionsText, DefaultsGiveTheEightDefaultLines) {
    EXPECT_EQ(FormatOptionsText(TEST_OPTIONS{}), kDefaultFile);
    EXPECT_EQ(ParseOptionsText(kDefaultFile), TEST_OPTIONS{});
}

struct OptionsCase {
    const char* pszName;
    const char* pszText;
    TEST_OPTIONS expect;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name for a failing row,
// instead of the bytes of the struct.
void PrintTo(const OptionsCase& c, std::ostream* os) {
    *os << c.pszName;
}

// Builds an expected value as the defaults plus the few fields a row changes. It takes a plain
// function pointer, so the lambdas passed to it cannot capture.
TEST_OPTIONS With(void (*fn)(TEST_OPTIONS&)) {
    TEST_OPTIONS o;
    fn(o);
    return o;
}

class OptionsParse : public ::testing::TestWithParam<OptionsCase> {};

TEST_P(OptionsParse, ReadsAsTheFileSays) {
    EXPECT_EQ(ParseOptionsText(GetParam().pszText), GetParam().expect);
}

// Rows whose expectation is a bare TEST_OPTIONS{} must leave the defaults standing. In the row
// limit_without_number_is_50 the first ErrLimit has no digits and gives 50, and the later
// ErrLimit=7 is not consulted.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionsParse,
    ::testing::Values(
        OptionsCase{"empty_file_keeps_defaults", "", TEST_OPTIONS{}},
        OptionsCase{"lower_case_true_is_false", "QuickTest=true\n",
                    With([](TEST_OPTIONS& o) { o.bQuickTest = 0; })},
        OptionsCase{"single_T_is_true", "ReadOnly=T\n", With([](TEST_OPTIONS& o) { o.bReadOnly = 1; })},
        OptionsCase{"one_is_false", "FormatAfterDone=1\n", TEST_OPTIONS{}},
        OptionsCase{"empty_value_is_false", "Verify=\r\n", With([](TEST_OPTIONS& o) { o.bVerify = 0; })},
        OptionsCase{"value_missing_at_end_of_file",
                    "StopAtError=", With([](TEST_OPTIONS& o) { o.bStopAtError = 0; })},
        OptionsCase{"fat16", "FormatType=FAT16\n", TEST_OPTIONS{}},
        OptionsCase{"fat32", "FormatType=FAT32\n", With([](TEST_OPTIONS& o) { o.nFormatType = 1; })},
        OptionsCase{"fourth_char_not_1_is_fat32", "FormatType=16\n",
                    With([](TEST_OPTIONS& o) { o.nFormatType = 1; })},
        OptionsCase{"format_type_cut_short", "FormatType=FA",
                    With([](TEST_OPTIONS& o) { o.nFormatType = 1; })},
        OptionsCase{"limit_zero", "ErrLimit=0\n", With([](TEST_OPTIONS& o) { o.nErrLimit = 0; })},
        OptionsCase{"limit_minus_one_is_huge", "ErrLimit=-1\n",
                    With([](TEST_OPTIONS& o) { o.nErrLimit = 4294967295u; })},
        OptionsCase{"limit_stops_at_non_digit", "ErrLimit=12abc\n",
                    With([](TEST_OPTIONS& o) { o.nErrLimit = 12; })},
        OptionsCase{"limit_without_number_is_50", "ErrLimit=abc\nErrLimit=7\n", TEST_OPTIONS{}},
        OptionsCase{"limit_overflow_saturates", "ErrLimit=99999999999999999999999\n",
                    With([](TEST_OPTIONS& o) { o.nErrLimit = 2147483647u; })},
        OptionsCase{
            "any_order_first_occurrence_wins",
            "ErrLimit=7\r\n[junk]\r\nWriteOnly=TRUE\r\nQuickTest=FALSE\r\nQuickTest=TRUE\r\nErrLimit=9\r\n",
            With([](TEST_OPTIONS& o) {
                // 7 and not 9, and below FALSE and not TRUE for QuickTest: the first occurrence of
                // a key counts, and the [junk] line is passed over.
                o.nErrLimit = 7;
                o.bWriteOnly = 1;
                o.bQuickTest = 0;
            })},
        OptionsCase{"key_found_inside_another_line", "xxQuickTest=FALSE;StopAtError=FALSE",
                    With([](TEST_OPTIONS& o) {
                        // Keys are found anywhere in the text, even after "xx" or a semicolon, not
                        // just at the start of a line.
                        o.bQuickTest = 0;
                        o.bStopAtError = 0;
                    })},
        OptionsCase{"keys_are_case_sensitive", "quicktest=FALSE\n", TEST_OPTIONS{}}));

TEST(OptionsText, HugeLimitIsWrittenAsSignedAndReadBack) {
    TEST_OPTIONS o;
    // The largest 32-bit value has the same bits as -1, which is what the file shows; parsing -1
    // must lead back to 4294967295.
    o.nErrLimit = 4294967295u;
    o.nFormatType = 1;
    o.bFormatAfterDone = 1;
    std::string s = FormatOptionsText(o);
    EXPECT_NE(s.find("ErrLimit=-1\r\n"), std::string::npos) << s;
    EXPECT_NE(s.find("FormatType=FAT32\r\n"), std::string::npos) << s;
    EXPECT_EQ(ParseOptionsText(s), o);
}

TEST(OptionsFile, MissingFileIsCreatedWithDefaults) {
    CTempDir dir;
    std::string strPath = dir.File("OPTIONS.INI");
    TEST_OPTIONS o;
    // Values other than the defaults, so the check below shows that loading resets them.
    o.bQuickTest = 0;
    o.nErrLimit = 3;
    LoadOptionsFile(strPath, o);
    EXPECT_EQ(o, TEST_OPTIONS{});
    EXPECT_EQ(ReadFile(strPath), kDefaultFile);
}

TEST(OptionsFile, SaveRewritesOnlyAnExistingFile) {
    CTempDir dir;
    std::string strPath = dir.File("OPTIONS.INI");
    TEST_OPTIONS o;
    o.bStopAtError = 0;
    o.nErrLimit = 100;
    EXPECT_FALSE(SaveOptionsFile(strPath, o));
    struct stat st {};
    EXPECT_NE(::stat(strPath.c_str(), &st), 0);

    // 2000 bytes are far more than the options text needs, so a save that failed to shorten the
    // file would leave a tail of x behind.
    WriteFile(strPath, std::string(2000, 'x'));
    EXPECT_TRUE(SaveOptionsFile(strPath, o));
    EXPECT_EQ(ReadFile(strPath), FormatOptionsText(o));
    TEST_OPTIONS back;
    LoadOptionsFile(strPath, back);
    EXPECT_EQ(back, o);
}

TEST(OptionsFile, UnwritableFolderLeavesDefaults) {
    TEST_OPTIONS o;
    // Changed first, to show that the defaults are put back even though no file can be read or
    // created.
    o.bVerify = 0;
    LoadOptionsFile("/nonexistent-folder/OPTIONS.INI", o);
    EXPECT_EQ(o, TEST_OPTIONS{});
}

TEST(OptionsFile, LivesInTheConfigFolder) {
    CTempDir dir;
    CScopedEnv config("XDG_CONFIG_HOME", dir.Path());
    EXPECT_EQ(GetOptionsPath(), dir.Path() + "/vornik/OPTIONS.INI");
}

} // namespace
