// printf-style formatting over typed argument records, without variable
// arguments: a directive never reads an argument of the wrong type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "KLString.h"

// Values of KLFormatArg::type. Any other value (unused records are zeroed,
// type 0) counts as a mismatch for every directive.
enum class KLFormatArgType : int32_t {
    Utf8Text = 1,  // NUL-terminated UTF-8 bytes
    WideText = 2,  // NUL-terminated UTF-16 text
    String = 3,    // a KLString
    Int64 = 4,     // also unsigned values, characters and pointers
    Double = 5,
};

// One typed value. The tools library's logger reads the same records, so the
// layout is fixed: the int32 type code at offset 0, the value at offset 8.
struct KLFormatArg {
    KLFormatArgType type;
    union {
        const char* utf8;     // Utf8Text
        const wchar_t* wide;  // WideText
        const KLString* str;  // String
        int64_t i64;          // Int64
        double dbl;           // Double
    };

    static constexpr KLFormatArg MakeUtf8Text(const char* text) {
        KLFormatArg a{KLFormatArgType::Utf8Text, {}};
        a.utf8 = text;
        return a;
    }
    static constexpr KLFormatArg MakeWideText(const wchar_t* text) {
        KLFormatArg a{KLFormatArgType::WideText, {}};
        a.wide = text;
        return a;
    }
    static constexpr KLFormatArg MakeString(const KLString* text) {
        KLFormatArg a{KLFormatArgType::String, {}};
        a.str = text;
        return a;
    }
    static constexpr KLFormatArg MakeInt64(int64_t v) {
        KLFormatArg a{KLFormatArgType::Int64, {}};
        a.i64 = v;
        return a;
    }
    static constexpr KLFormatArg MakeDouble(double v) {
        KLFormatArg a{KLFormatArgType::Double, {}};
        a.dbl = v;
        return a;
    }
};
static_assert(sizeof(KLFormatArgType) == 4);
static_assert(sizeof(KLFormatArg) == 16);
static_assert(offsetof(KLFormatArg, type) == 0);
static_assert(offsetof(KLFormatArg, i64) == 8 && offsetof(KLFormatArg, utf8) == 8 &&
              offsetof(KLFormatArg, dbl) == 8);
static_assert(std::is_standard_layout_v<KLFormatArg> && std::is_trivially_copyable_v<KLFormatArg>);

// Appends the formatted text to out, which keeps what it held. Arguments are
// taken in order; an index at or past count, or a null entry, is missing and
// gives the directive's default (nothing for text and characters, 0 for
// numbers). Directives: %% %d %i %u %x %X %h %p %c %s %S %f, with an optional
// blank flag, width and precision, and the skipped modifiers "I64" and 'l'.
// Never fails; an allocation failure throws with out holding what was
// appended so far. The format and text arguments may point into out itself.
void KLFormatString(const wchar_t* format, const KLFormatArg* const args[], int count,
                    KLString& out);
