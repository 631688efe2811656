// Host tool of the Windows build: writes the Unicode facts the program asks ICU for (general
// category, White_Space) as tables taken from the host's ICU, with a <unicode/uchar.h> that
// declares the same two ICU calls. Windows has no ICU the program can rely on (icu.dll exists only
// from Windows 10 1903 on, and Wine has none). Usage: unicode_table_generator OUTPUT_FOLDER
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

struct Category {
    const char* name;
    UCharCategory value;
};

// The enumerator names as ICU spells them; the values come from ICU itself.
constexpr Category CATEGORIES[] = {
    {"U_UNASSIGNED", U_UNASSIGNED}, {"U_GENERAL_OTHER_TYPES", U_GENERAL_OTHER_TYPES},
    {"U_UPPERCASE_LETTER", U_UPPERCASE_LETTER}, {"U_LOWERCASE_LETTER", U_LOWERCASE_LETTER},
    {"U_TITLECASE_LETTER", U_TITLECASE_LETTER}, {"U_MODIFIER_LETTER", U_MODIFIER_LETTER},
    {"U_OTHER_LETTER", U_OTHER_LETTER}, {"U_NON_SPACING_MARK", U_NON_SPACING_MARK},
    {"U_ENCLOSING_MARK", U_ENCLOSING_MARK}, {"U_COMBINING_SPACING_MARK", U_COMBINING_SPACING_MARK},
    {"U_DECIMAL_DIGIT_NUMBER", U_DECIMAL_DIGIT_NUMBER}, {"U_LETTER_NUMBER", U_LETTER_NUMBER},
    {"U_OTHER_NUMBER", U_OTHER_NUMBER}, {"U_SPACE_SEPARATOR", U_SPACE_SEPARATOR},
    {"U_LINE_SEPARATOR", U_LINE_SEPARATOR}, {"U_PARAGRAPH_SEPARATOR", U_PARAGRAPH_SEPARATOR},
    {"U_CONTROL_CHAR", U_CONTROL_CHAR}, {"U_FORMAT_CHAR", U_FORMAT_CHAR},
    {"U_PRIVATE_USE_CHAR", U_PRIVATE_USE_CHAR}, {"U_SURROGATE", U_SURROGATE},
    {"U_DASH_PUNCTUATION", U_DASH_PUNCTUATION}, {"U_START_PUNCTUATION", U_START_PUNCTUATION},
    {"U_END_PUNCTUATION", U_END_PUNCTUATION}, {"U_CONNECTOR_PUNCTUATION", U_CONNECTOR_PUNCTUATION},
    {"U_OTHER_PUNCTUATION", U_OTHER_PUNCTUATION}, {"U_MATH_SYMBOL", U_MATH_SYMBOL},
    {"U_CURRENCY_SYMBOL", U_CURRENCY_SYMBOL}, {"U_MODIFIER_SYMBOL", U_MODIFIER_SYMBOL},
    {"U_OTHER_SYMBOL", U_OTHER_SYMBOL}, {"U_INITIAL_PUNCTUATION", U_INITIAL_PUNCTUATION},
    {"U_FINAL_PUNCTUATION", U_FINAL_PUNCTUATION},
};

void write_header(std::ofstream& out) {
    out << "// Generated from ICU " U_ICU_VERSION " by cmake/unicode_table_generator.cpp; do not edit.\n"
           "// The two ICU calls the program makes, answered from tables of the host's ICU.\n"
           "#pragma once\n\n#include <cstdint>\n\n"
           "typedef int32_t UChar32;\n\nenum UCharCategory {\n";
    for (const auto& category : CATEGORIES) out << "    " << category.name << " = " << category.value << ",\n";
    out << "};\n\nint8_t u_charType(UChar32 c);\nbool u_isUWhiteSpace(UChar32 c);\n";
}

// Runs of equal value as (first code point, value) pairs; looked up by binary search.
template <typename Value>
void write_runs(std::ofstream& out, const char* table, Value (*value_of)(UChar32)) {
    out << "constexpr Run " << table << "[] = {\n";
    int previous = -1;
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        const int value = static_cast<int>(value_of(c));
        if (value == previous) continue;
        out << "    {0x" << std::hex << c << std::dec << ", " << value << "},\n";
        previous = value;
    }
    out << "};\n\n";
}

int8_t category_of(UChar32 c) { return u_charType(c); }
int8_t white_space_of(UChar32 c) { return u_isUWhiteSpace(c) ? 1 : 0; }

void write_source(std::ofstream& out) {
    out << "// Generated from ICU " U_ICU_VERSION " by cmake/unicode_table_generator.cpp; do not edit.\n"
           "#include <unicode/uchar.h>\n\n#include <algorithm>\n#include <iterator>\n\nnamespace {\n\n"
           "struct Run {\n    UChar32 first;\n    int8_t value;\n};\n\n";
    write_runs(out, "CATEGORY_RUNS", category_of);
    write_runs(out, "WHITE_SPACE_RUNS", white_space_of);
    out << "template <std::size_t N>\nint8_t look_up(const Run (&runs)[N], UChar32 c, int8_t outside) {\n"
           "    if (c < 0 || c > 0x10FFFF) return outside;\n"
           "    const auto after = std::upper_bound(std::begin(runs), std::end(runs), c,\n"
           "                                        [](UChar32 value, const Run& run) { return value < run.first; });\n"
           "    return std::prev(after)->value;\n}\n\n}  // namespace\n\n"
           "int8_t u_charType(UChar32 c) { return look_up(CATEGORY_RUNS, c, U_UNASSIGNED); }\n"
           "bool u_isUWhiteSpace(UChar32 c) { return look_up(WHITE_SPACE_RUNS, c, 0) != 0; }\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder / "unicode");
    std::ofstream header(folder / "unicode" / "uchar.h");
    write_header(header);
    std::ofstream source(folder / "unicode_table.cpp");
    write_source(source);
    return header && source ? 0 : 1;
}
