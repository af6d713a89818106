/*
 * Converts between the host's raw values and wording for people, keeping no state between calls.
 * Dates pass through DaysFromCivil and CivilFromDays, which undo each other, with kDayOf1970
 * shifting between their count and the plug-in's. File types come from comparing opening bytes
 * with signature tables, and PictureKind finds its row by the exact wording of that answer, so the
 * two tables must agree. Error codes are looked up in short tables first, and the system's own
 * text serves for the rest.
 */
#include "HostWords.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace {

// Day numbers count from 1899-12-30; 25569 of them lie before 1970-01-01.
constexpr long long kDayOf1970 = 25569;
constexpr long long kLastDay = 2958465;  // 9999-12-31
// 0001-01-01: files tagged elsewhere may hold years before the count's start.
constexpr long long kFirstDay = -693593;

// Days since 1970-01-01 of a civil date (proleptic Gregorian calendar).
long long DaysFromCivil(long long y, long long m, long long d) {
    // Years are counted from March, so that a leap day is the last day of its year and shifts no
    // later month.
    y -= m <= 2;
    // Division truncates toward zero; subtracting 399 first makes it round down for negative
    // years, which keeps yoe within 0 to 399.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const long long yoe = y - era * 400;
    // The fraction yields the days before a month counted from March: 0 for March, 31 for April,
    // 61 for May.
    const long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 itself: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// Runs the steps of DaysFromCivil backwards. Day 0 gives era 4, doe 135080, yoe 369, doy 306 and
// mp 10, which is 1 January; the year then goes up from 1969 to 1970.
void CivilFromDays(long long days, long long& y, long long& m, long long& d) {
    const long long z = days + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // The divisions take out the leap days passed so far, so that the last day of a leap year is
    // not counted into the next year.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so the calendar year is one
    // higher.
    y = yoe + era * 400 + (m <= 2);
}

bool IsLeap(long long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; ParseUserDate checks the month before it asks.
int DaysInMonth(long long y, long long m) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// The digits of text from at up to the first non-digit, as a number; count
// says how many there were (at most 9 are read).
long long Digits(const std::wstring& text, size_t& at, int& count) {
    long long value = 0;
    count = 0;
    // Nine digits fit easily into the result. A tenth stays unread, so a caller that expects a
    // separator or the end of the text there turns a longer run down.
    while (at < text.size() && text[at] >= L'0' && text[at] <= L'9' && count < 9) {
        value = value * 10 + (text[at++] - L'0');
        ++count;
    }
    return value;
}

constexpr const wchar_t* kDateForms = L"a date is yyyy, yyyy-mm-dd or a day number (days since 1899-12-30)";

// Lets a check set the reason and return false in one statement.
bool Refuse(std::wstring& why, const std::wstring& text) {
    why = text;
    return false;
}

}  // namespace

// The leading digits choose the form: exactly four alone are a year, four before '-' begin a date,
// and the rest is read as a day number. So "2024" is a year and becomes 45292, while "02024" and
// "2024.5" are day numbers. dayNumber is assigned only after the last check of a form.
bool ParseUserDate(const std::wstring& text, std::wstring& dayNumber, std::wstring& why) {
    size_t at = 0;
    int count = 0;
    const long long first = Digits(text, at, count);
    if (count == 0) return Refuse(why, kDateForms);
    if (at == text.size() && count == 4) {
        // 1 January 1899 would be day -363. The one accepted day of 1899, its last, has to be
        // typed in full.
        if (first < 1900) return Refuse(why, L"the earliest year is 1900 (day numbers start on 1899-12-31)");
        dayNumber = std::to_wstring(DaysFromCivil(first, 1, 1) + kDayOf1970);
        return true;
    }
    // text[at] exists here, because four digits that end the text were handled above.
    if (count == 4 && text[at] == L'-') {
        int monthDigits = 0, dayDigits = 0;
        ++at;
        const long long month = Digits(text, at, monthDigits);
        if (monthDigits < 1 || monthDigits > 2 || at >= text.size() || text[at] != L'-') return Refuse(why, kDateForms);
        ++at;
        const long long day = Digits(text, at, dayDigits);
        if (dayDigits < 1 || dayDigits > 2 || at != text.size()) return Refuse(why, kDateForms);
        if (month < 1 || month > 12) return Refuse(why, L"there is no month " + std::to_wstring(month));
        // Relies on the month check just before it. 1900-02-29 is refused, as 1900 divides by 100
        // but not by 400.
        if (day < 1 || day > DaysInMonth(first, month))
            return Refuse(why, L"month " + std::to_wstring(month) + L" of " + std::to_wstring(first) + L" has no day " +
                                   std::to_wstring(day));
        const long long number = DaysFromCivil(first, month, day) + kDayOf1970;
        if (number < 1) return Refuse(why, L"the earliest date is 1899-12-31 (day number 1)");
        dayNumber = std::to_wstring(number);
        return true;
    }
    // A day number: whole days, a time of day after '.'.
    if (count > 7) return Refuse(why, L"the last day is 9999-12-31 (day number 2958465)");
    std::wstring fraction;
    if (at < text.size() && text[at] == L'.') {
        // Starts at the '.', so that the fraction keeps it and can be appended as typed, without
        // rounding.
        size_t from = at++;
        int fractionDigits = 0;
        Digits(text, at, fractionDigits);
        if (fractionDigits == 0) return Refuse(why, kDateForms);
        fraction = text.substr(from, at - from);
    }
    if (at != text.size()) return Refuse(why, kDateForms);
    if (first < 1) return Refuse(why, L"day numbers start at 1 (1899-12-31)");
    // Only the whole part is compared, so a time of day on the last day is still accepted.
    if (first > kLastDay) return Refuse(why, L"the last day is 9999-12-31 (day number 2958465)");
    // Leading zeros go and the fraction stays: "007.50" becomes "7.50".
    dayNumber = std::to_wstring(first) + fraction;
    return true;
}

std::wstring DateForPeople(const std::wstring& dayNumber) {
    std::wstring text = dayNumber;
    // wcstod expects '.' in the C locale, while the plug-in may answer with a comma.
    for (wchar_t& c : text)
        if (c == L',') c = L'.';
    wchar_t* end = nullptr;
    const double day = wcstod(text.c_str(), &end);
    // An empty text needs its own test, since wcstod then leaves end at the terminator as if
    // everything had been read. The negated range also turns away NaN, and its bounds lie a day
    // outside so that times on the first and last day pass.
    if (text.empty() || *end != 0 || !(day > kFirstDay - 1.0 && day < kLastDay + 1.0)) return std::wstring();
    // Before the count's start the whole days count back and the time of day
    // still runs forward: -1.25 is 1899-12-29 06:00.
    long long whole = static_cast<long long>(std::trunc(day));
    long long minutes = std::llround(std::fabs(day - static_cast<double>(whole)) * 1440.0);
    // Rounding can reach a full day: 45292.9999 gives 1440 minutes and is shown as 2024-01-02
    // rather than as 24:00.
    if (minutes == 1440) {
        ++whole;
        minutes = 0;
    }
    long long y = 0, m = 0, d = 0;
    CivilFromDays(whole - kDayOf1970, y, m, d);
    wchar_t out[40];
    // 45292 becomes "2024", but 45292.5 becomes "2024-01-01 12:00", because a time of day shows
    // that more than the year was meant.
    if (minutes == 0 && m == 1 && d == 1)
        swprintf(out, 40, L"%04lld", y);
    else if (minutes == 0)
        swprintf(out, 40, L"%04lld-%02lld-%02lld", y, m, d);
    else
        swprintf(out, 40, L"%04lld-%02lld-%02lld %02lld:%02lld", y, m, d, minutes / 60, minutes % 60);
    return out;
}

namespace {

// The length is stored because signatures may contain zero bytes, at which a string function would
// stop.
struct Signature {
    size_t offset;
    const char* bytes;
    size_t length;
    const wchar_t* kind;
};
// sizeof counts embedded zeros and the terminator, which the - 1 takes off: "II*\0" has length 4.
// It works for string literals, not for pointers.
#define KL_SIG(offset, text, kind) {offset, text, sizeof(text) - 1, kind}

// The first stream of an Ogg file, by its first packet's opening bytes.
constexpr Signature kOggStreams[] = {
    KL_SIG(0, "OpusHead", L"Ogg Opus audio"),     KL_SIG(0, "\x01vorbis", L"Ogg Vorbis audio"),
    KL_SIG(0, "\x7F" "FLAC", L"Ogg FLAC audio"),  KL_SIG(0, "Speex   ", L"Ogg Speex audio"),
    KL_SIG(0, "\x80theora", L"Ogg Theora video"), KL_SIG(0, "OVP80", L"Ogg VP8 video"),
};

// Whole files, by their first bytes; the longer test of two that share a
// beginning comes first.
constexpr Signature kFiles[] = {
    KL_SIG(0, "fLaC", L"FLAC audio"),
    KL_SIG(8, "WAVE", L"WAV audio"),
    KL_SIG(8, "AVI ", L"AVI video"),
    KL_SIG(8, "WEBP", L"a WebP picture"),
    KL_SIG(8, "AIFF", L"AIFF audio"),
    KL_SIG(8, "AIFC", L"AIFF audio"),
    KL_SIG(0, "ID3", L"MP3 audio"),  // a tag cut short; a whole one is looked behind
    KL_SIG(4, "ftyp", L"MPEG-4 audio or video (M4A, MP4)"),
    KL_SIG(0, "\x1A\x45\xDF\xA3", L"Matroska or WebM audio or video"),
    KL_SIG(0, "MAC ", L"Monkey's Audio"),
    KL_SIG(0, "wvpk", L"WavPack audio"),
    KL_SIG(0, "MThd", L"MIDI music"),
    KL_SIG(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", L"Windows Media audio or video"),
    KL_SIG(0, "\x89PNG\r\n\x1A\n", L"a PNG picture"),
    KL_SIG(0, "\xFF\xD8\xFF", L"a JPEG picture"),
    KL_SIG(0, "GIF87a", L"a GIF picture"),
    KL_SIG(0, "GIF89a", L"a GIF picture"),
    KL_SIG(0, "II*\0", L"a TIFF picture"),
    KL_SIG(0, "MM\0*", L"a TIFF picture"),
    KL_SIG(0, "BM", L"a BMP picture"),
    KL_SIG(0, "%PDF", L"a PDF document"),
    KL_SIG(0, "PK\x03\x04", L"a ZIP archive"),
    KL_SIG(0, "\x1F\x8B", L"gzip-compressed data"),
};

// The picture kinds a cover may be, with the extensions that name each, the
// usual one first.
struct PictureKindRow {
    const wchar_t* kind;
    const wchar_t* description;  // as kFiles names it
    // Unused places are null, which PictureKindOfName has to skip.
    const wchar_t* extensions[4];
};
constexpr PictureKindRow kPictureKinds[] = {
    {L"JPEG", L"a JPEG picture", {L"jpg", L"jpeg", L"jpe", L"jfif"}},
    {L"PNG", L"a PNG picture", {L"png"}},
    {L"GIF", L"a GIF picture", {L"gif"}},
    {L"BMP", L"a BMP picture", {L"bmp", L"dib"}},
    {L"TIFF", L"a TIFF picture", {L"tif", L"tiff"}},
    {L"WebP", L"a WebP picture", {L"webp"}},
};

// Picture types of a picture block, as the FLAC and ID3 formats number them.
constexpr const wchar_t* kPictureTypes[] = {
    L"other picture", L"file icon", L"other file icon", L"front cover", L"back cover", L"leaflet page",
    L"media (disc) picture", L"lead artist picture", L"artist picture", L"conductor picture", L"band picture",
    L"composer picture", L"lyricist picture", L"recording location picture", L"picture taken during recording",
    L"picture taken during performance", L"movie screen capture", L"picture of a bright coloured fish",
    L"illustration", L"band logo", L"publisher logo",
};

// The size is checked first, so a short buffer simply does not match.
bool Matches(const Signature& s, const uint8_t* bytes, size_t size) {
    return size >= s.offset + s.length && std::memcmp(bytes + s.offset, s.bytes, s.length) == 0;
}

// The file type a RIFF container's signature stands for needs "RIFF" first.
bool NeedsRiff(const Signature& s) { return s.offset == 8; }

std::wstring Lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

// Version bytes of 0xFF and size bytes with the top bit set cannot occur in a real tag, so text
// that happens to start with "ID3" is less likely to be taken for one.
bool IsId3Header(const uint8_t* bytes, size_t size) {
    return size >= 10 && std::memcmp(bytes, "ID3", 3) == 0 && bytes[3] != 0xFF && bytes[4] != 0xFF &&
           ((bytes[6] | bytes[7] | bytes[8] | bytes[9]) & 0x80) == 0;
}

// Needs the ten bytes that IsId3Header has checked. Size bytes 00 00 02 01 mean 2 * 128 + 1 = 257,
// so the tag takes 267 bytes, or 277 with a footer.
size_t Id3Size(const uint8_t* bytes) {
    const size_t body = static_cast<size_t>(bytes[6]) << 21 | static_cast<size_t>(bytes[7]) << 14 |
                        static_cast<size_t>(bytes[8]) << 7 | bytes[9];
    return 10 + body + ((bytes[5] & 0x10) ? 10 : 0);
}

}  // namespace

std::wstring WhatBytesLookLike(const uint8_t* bytes, size_t size) {
    if (!bytes) return std::wstring();
    // An ID3v2 tag (ten bytes of header, a size in 7-bit bytes, a footer when
    // flagged) goes before MP3 audio most often, but taggers put it before
    // FLAC and Ogg files too: what follows it tells. One level only: a file
    // of nothing but tags must not recurse once per tag.
    if (IsId3Header(bytes, size)) {
        const size_t tag = Id3Size(bytes);
        const std::wstring after =
            tag < size && !IsId3Header(bytes + tag, size - tag) ? WhatBytesLookLike(bytes + tag, size - tag) : std::wstring();
        // When the tag reaches beyond the bytes given, or what follows is another tag or unknown,
        // the answer stays MP3.
        return after.empty() || after == L"MP3 audio" ? L"MP3 audio" : after + L" behind an ID3 tag";
    }
    if (size >= 27 && std::memcmp(bytes, "OggS", 4) == 0) {
        // Byte 26 holds the number of entries in the table that follows the 27-byte page header.
        // With one entry the first packet starts at byte 28.
        const size_t packet = 27u + bytes[26];
        for (const Signature& s : kOggStreams)
            if (packet <= size && Matches(s, bytes + packet, size - packet)) return s.kind;
        return L"an Ogg file of a kind the host does not know";
    }
    for (const Signature& s : kFiles) {
        // The form types at offset 8 count only inside a RIFF or FORM container; other files may
        // hold the same letters there by chance.
        if (NeedsRiff(s) && !(size >= 4 && (std::memcmp(bytes, "RIFF", 4) == 0 || std::memcmp(bytes, "FORM", 4) == 0)))
            continue;
        if (Matches(s, bytes, size)) return s.kind;
    }
    // An MPEG audio frame: eleven bits of sync, then a layer other than 0.
    if (size >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xE0) == 0xE0 && (bytes[1] & 0x06) != 0) return L"MP3 audio";
    return std::wstring();
}

// A picture behind an ID3 tag gets a longer description, matches no row and so yields an empty
// text.
std::wstring PictureKind(const uint8_t* bytes, size_t size) {
    const std::wstring looks = WhatBytesLookLike(bytes, size);
    for (const PictureKindRow& row : kPictureKinds)
        if (looks == row.description) return row.kind;
    return std::wstring();
}

std::wstring PictureKindOfName(const std::wstring& name) {
    const size_t slash = name.find_last_of(L"\\/");
    const size_t dot = name.find_last_of(L'.');
    // The dot has to come after the last separator: "covers.png\front" has no extension. A missing
    // separator is tested apart, since npos is greater than each position.
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring();
    const std::wstring extension = Lower(name.substr(dot + 1));
    for (const PictureKindRow& row : kPictureKinds)
        for (const wchar_t* known : row.extensions)
            if (known && extension == known) return row.kind;
    return std::wstring();
}

std::wstring PictureExtension(const std::wstring& kind) {
    for (const PictureKindRow& row : kPictureKinds)
        if (kind == row.kind) return std::wstring(L".") + row.extensions[0];
    return std::wstring();
}

std::wstring PictureTypeName(uint32_t type) {
    // Type 20 is the last with a name; 21 reads "picture of type 21".
    if (type < sizeof(kPictureTypes) / sizeof(kPictureTypes[0])) return kPictureTypes[type];
    return L"picture of type " + std::to_wstring(type);
}

namespace {

struct ErrorRow {
    DWORD error;
    const wchar_t* words;
};
constexpr ErrorRow kErrors[] = {
    {ERROR_FILE_NOT_FOUND, L"no such file"},
    {ERROR_PATH_NOT_FOUND, L"no such folder"},
    {ERROR_INVALID_NAME, L"not a name Windows takes"},
    {ERROR_ACCESS_DENIED, L"permission denied"},
    {ERROR_SHARING_VIOLATION, L"another program holds it open"},
    {ERROR_LOCK_VIOLATION, L"another program holds it locked"},
    {ERROR_WRITE_PROTECT, L"the disk is write-protected"},
    {ERROR_DISK_FULL, L"the disk is full"},
    {ERROR_HANDLE_DISK_FULL, L"the disk is full"},
    {ERROR_DIRECTORY, L"a folder is in the way"},
    {ERROR_FILENAME_EXCED_RANGE, L"the name is too long"},
    {ERROR_BUFFER_OVERFLOW, L"the name is too long"},
};

// Kept apart from kErrors because the numbers differ: permission denied is 5 as a Windows error
// and 13 as an errno.
struct ErrnoRow {
    int error;
    const wchar_t* words;
};
constexpr ErrnoRow kErrnos[] = {
    {ENOENT, L"no such file or folder"}, {EACCES, L"permission denied"}, {ENOSPC, L"the disk is full"},
    {EROFS, L"the disk is read-only"},   {EISDIR, L"it is a folder"},    {ENAMETOOLONG, L"the name is too long"},
};

}  // namespace

std::wstring ErrorWords(DWORD error) {
    for (const ErrorRow& row : kErrors)
        if (row.error == error) return row.words;
    wchar_t* text = nullptr;
    // Windows allocates the text, which therefore goes back through LocalFree. Inserts are ignored
    // because no arguments are supplied for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // text remains null when the system has no message, and the number is shown instead. Trailing
    // line breaks and full stops are cut so that the words fit into a sentence like those in the
    // table.
    std::wstring result = text ? text : L"";
    if (text) LocalFree(text);
    while (!result.empty() && (iswspace(result.back()) || result.back() == L'.')) result.pop_back();
    return result.empty() ? L"Windows error " + std::to_wstring(error) : result;
}

std::wstring ErrnoWords(int error) {
    for (const ErrnoRow& row : kErrnos)
        if (row.error == error) return row.words;
    // strerror's buffer may be overwritten by a later call, so the text is copied at once.
    const char* text = std::strerror(error);
    std::wstring words;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended into unrelated
    // characters.
    for (const char* p = text; p && *p; ++p) words += static_cast<wchar_t>(static_cast<unsigned char>(*p));
    return words.empty() ? L"error " + std::to_wstring(error) : words;
}
