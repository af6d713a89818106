// printf-style formatting over typed argument records.
#include "KLFormat.h"

#include <climits>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "KLEncoding.h"
#include "KLNumber.h"

namespace {

// Units of room every integer directive reserves behind the end of out; a
// number that needs more ends in '?'.
constexpr int kNumberRoom = 32;

constexpr uint64_t kWidenedNegative32 = 0xFFFFFFFF00000000ull;

bool PointsIntoBlock(const void* p, const KLString& s) {
    const auto at = reinterpret_cast<uintptr_t>(p);
    const auto start = reinterpret_cast<uintptr_t>(s.GetText());
    const auto end = start + static_cast<uintptr_t>(s.Header()->capacity) * sizeof(wchar_t);
    return at >= start && at < end;
}

class Formatter {
public:
    Formatter(const KLFormatArg* const* args, int count, KLString& out)
        : m_args(args), m_count(args ? count : 0), m_out(out) {}

    void Run(const wchar_t* format);

private:
    const KLFormatArg* NextArg() {
        const int i = m_next++;
        return i < m_count ? m_args[i] : nullptr;
    }

    static bool Is(const KLFormatArg* a, KLFormatArgType t) { return a && a->type == t; }

    void Append(const wchar_t* text, size_t n);
    void AppendUtf8(const char* bytes, int width);
    void AppendText(const KLFormatArg* a, int width);
    template <typename Write>
    void AppendNumber(Write write);

    const KLFormatArg* const* m_args;
    int m_count;
    int m_next = 0;
    KLString& m_out;
};

void Formatter::Append(const wchar_t* text, size_t n) {
    if (n == 0) return;
    const int32_t len = m_out.GetLength();
    if (n > static_cast<size_t>(INT32_MAX - 1 - len)) throw std::bad_alloc();
    // A source inside out's current block (a String argument that is out
    // itself) must outlive the write, which may replace that block.
    KLString keep;
    std::wstring aside;
    if (PointsIntoBlock(text, m_out)) {
        keep = m_out;
        // Another manager's block cannot be shared, only copied: take the text out.
        if (keep.GetText() != m_out.GetText()) {
            aside.assign(text, n);
            text = aside.data();
        }
    }
    const int32_t total = len + static_cast<int32_t>(n);
    wchar_t* p = m_out.GetBuffer(total, false, true);
    std::memcpy(p + len, text, n * sizeof(wchar_t));
    m_out.ReleaseBuffer(total);
}

void Formatter::AppendUtf8(const char* bytes, int width) {
    // The width bounds the bytes read: a sequence it cuts decodes byte by
    // byte, and nothing past it is touched.
    std::string cut;
    if (width >= 0) {
        const size_t n = strnlen(bytes, static_cast<size_t>(width));
        if (n == static_cast<size_t>(width)) {
            cut.assign(bytes, n);
            bytes = cut.c_str();
        }
    }
    const int units = KLUtf16Length(bytes, -1);
    if (units <= 0) return;
    const int32_t len = m_out.GetLength();
    if (units > INT32_MAX - 1 - len) throw std::bad_alloc();
    const int32_t total = len + units;
    wchar_t* p = m_out.GetBuffer(total, false, true);
    KLUtf8Decode(bytes, p + len);
    m_out.ReleaseBuffer(total);
}

void Formatter::AppendText(const KLFormatArg* a, int width) {
    static constexpr wchar_t kNull[] = L"(null)";
    const wchar_t* text = nullptr;
    size_t n = 0;
    if (Is(a, KLFormatArgType::Utf8Text)) {
        if (a->utf8) {
            AppendUtf8(a->utf8, width);
            return;
        }
    } else if (Is(a, KLFormatArgType::WideText)) {
        text = a->wide;
        if (text) n = width < 0 ? std::wcslen(text) : wcsnlen(text, static_cast<size_t>(width));
    } else if (Is(a, KLFormatArgType::String)) {
        if (const KLString* s = a->str) {
            text = s->GetText();
            n = static_cast<size_t>(s->GetLength());
            if (width >= 0 && n > static_cast<size_t>(width)) n = static_cast<size_t>(width);
        }
    } else {
        return;  // missing or another type: nothing
    }
    if (!text) {
        text = kNull;
        n = sizeof kNull / sizeof kNull[0] - 1;
    }
    Append(text, n);
}

// Digits go straight into out's buffer; `write` gets the room and a position.
template <typename Write>
void Formatter::AppendNumber(Write write) {
    const int32_t len = m_out.GetLength();
    if (len > INT32_MAX - 1 - kNumberRoom) throw std::bad_alloc();
    wchar_t* p = m_out.GetBuffer(len + kNumberRoom, false, true);
    int pos = 0;
    write(p + len, pos);
    m_out.ReleaseBuffer(len + pos);
}

// Decimal digits of a width or precision; saturates rather than overflows.
int ReadCount(const wchar_t*& p) {
    int v = 0;
    for (; *p >= L'0' && *p <= L'9'; ++p) {
        const int d = *p - L'0';
        v = v > (INT_MAX - d) / 10 ? INT_MAX : v * 10 + d;
    }
    return v;
}

void Formatter::Run(const wchar_t* format) {
    const wchar_t* p = format;
    while (*p) {
        const wchar_t* run = p;
        while (*p && *p != L'%') ++p;
        Append(run, static_cast<size_t>(p - run));
        if (!*p) return;

        ++p;  // '%'
        const bool blank = *p == L' ';
        if (blank) ++p;
        const int width = (*p >= L'0' && *p <= L'9') ? ReadCount(p) : -1;
        int precision = -1;
        if (*p == L'.') {
            ++p;
            precision = ReadCount(p);
        }
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4' && (p[3] == L'd' || p[3] == L'u'))
            p += 3;
        else if (p[0] == L'l' && (p[1] == L'd' || p[1] == L's' || p[1] == L'x' || p[1] == L'u'))
            p += 1;

        const wchar_t letter = *p;
        if (!letter) return;  // a directive cut short by the end: nothing for it
        ++p;

        const int minDigits = width >= 0 ? width : precision;
        const KLNumberFormatFlags pad = blank ? KLNumberFormatFlags{KLNumBlankZeros} : 0;
        auto intValue = [](const KLFormatArg* a) {
            return Is(a, KLFormatArgType::Int64) ? a->i64 : int64_t{0};
        };
        // A negative 32-bit value widened to 64 bits prints as its 32 bits
        // unless more than 8 digits were asked for.
        auto hexValue = [](const KLFormatArg* a, int digits) {
            uint64_t v = Is(a, KLFormatArgType::Int64) ? static_cast<uint64_t>(a->i64) : 0;
            if (v >= kWidenedNegative32 && digits <= 8) v &= 0xFFFFFFFFull;
            return v;
        };

        switch (letter) {
        case L'%':
            Append(L"%", 1);
            break;
        case L'd':
        case L'i': {
            const int64_t v = intValue(NextArg());
            AppendNumber([&](wchar_t* room, int& pos) {
                KLFormatInt64Digits(room, kNumberRoom, pos, v, minDigits, 10, pad);
            });
            break;
        }
        case L'u': {
            const uint64_t v = static_cast<uint64_t>(intValue(NextArg()));
            AppendNumber([&](wchar_t* room, int& pos) {
                KLFormatUInt64Digits(room, pos, v, minDigits, 10, pad);
            });
            break;
        }
        case L'x':
        case L'X': {
            const uint64_t v = hexValue(NextArg(), minDigits);
            const KLNumberFormatFlags flags = letter == L'x' ? pad | KLNumLowerCase : pad;
            AppendNumber([&](wchar_t* room, int& pos) {
                KLFormatUInt64Digits(room, pos, v, minDigits, 16, flags);
            });
            break;
        }
        case L'h': {
            const int digits = width < 8 ? 8 : width;
            const uint64_t v = hexValue(NextArg(), digits);
            AppendNumber([&](wchar_t* room, int& pos) {
                KLFormatUInt64Digits(room, pos, v, digits, 16, pad | KLNumHexPrefix);
            });
            break;
        }
        case L'p': {
            const int digits = width < 16 ? 16 : width;
            const uint64_t v = static_cast<uint64_t>(intValue(NextArg()));
            AppendNumber([&](wchar_t* room, int& pos) {
                KLFormatUInt64Digits(room, pos, v, digits, 16, pad);
            });
            break;
        }
        case L'c': {
            const int64_t v = intValue(NextArg());
            if (v >= 1 && v <= 0xFFFF) {
                const wchar_t unit = static_cast<wchar_t>(v);
                Append(&unit, 1);
            }
            break;
        }
        case L's':
        case L'S':
            AppendText(NextArg(), width);
            break;
        case L'f': {
            const KLFormatArg* a = NextArg();
            const double v = Is(a, KLFormatArgType::Double) ? a->dbl : 0.0;
            KLString text;
            text.SetDouble(v, precision, precision >= 0, width < 0 ? 0 : width, 0);
            Append(text.GetText(), static_cast<size_t>(text.GetLength()));
            break;
        }
        default:
            Append(&letter, 1);  // an unknown letter stands for itself and takes no argument
            break;
        }
    }
}

}  // namespace

void KLFormatString(const wchar_t* format, const KLFormatArg* const args[], int count,
                    KLString& out) {
    if (!format) return;
    // The format and raw text arguments may lie in out's own block, which the
    // first append can replace: a second owner keeps it alive for the call.
    bool inside = PointsIntoBlock(format, out);
    for (int i = 0; args && i < count && !inside; ++i) {
        const KLFormatArg* a = args[i];
        if (a && a->type == KLFormatArgType::WideText) inside = PointsIntoBlock(a->wide, out);
        if (a && a->type == KLFormatArgType::Utf8Text) inside = PointsIntoBlock(a->utf8, out);
    }
    KLString keep;
    if (inside) keep = out;
    if (!inside || keep.GetText() == out.GetText()) {
        Formatter(args, count, out).Run(format);
        return;
    }
    // out's block belongs to another manager, so sharing cannot keep it alive:
    // format onto the copy and hand the result over once the sources are read.
    try {
        Formatter(args, count, keep).Run(format);
    } catch (...) {
        out.Assign(keep);
        throw;
    }
    out.Assign(keep);
}
