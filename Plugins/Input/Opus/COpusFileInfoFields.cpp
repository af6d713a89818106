// The host's field names against the Vorbis comment keys: the field table,
// the list fields, the legacy keys, the date and the replay-gain texts.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "COpusFileInfo.h"
#include "KLDate.h"
#include "KLDateText.h"
#include "KLNumber.h"
#include "KLStringArray.h"
#include "KLStringEdit.h"

namespace {

// Host field name -> comment key; the first row whose name matches wins.
struct TagFieldRow {
    const wchar_t* name;
    const char* key;
};
// Publisher occupies the ORGANIZATION key, so a host field that is itself named ORGANIZATION is
// sent to KL_ORGANIZATION. Without the last row that name would fall through to its own
// upper-cased form and share Publisher's entries.
constexpr TagFieldRow kTagFieldTable[] = {
    {L"Name", "TITLE"},
    {L"Artist", "ARTIST"},
    {L"Album", "ALBUM"},
    {L"Genre", "GENRE"},
    {L"Notes", "NOTES"},
    {L"Lyrics", "LYRICS"},
    {L"Track #", "TRACKNUMBER"},
    {L"Comment", "COMMENT"},
    {L"Composer", "COMPOSER"},
    {L"Keywords", "KEYWORDS"},
    {L"Replay Gain", "REPLAYGAIN_TRACK_GAIN"},
    {L"Peak Level", "REPLAYGAIN_TRACK_PEAK"},
    {L"Disc #", "DISCNUMBER"},
    {L"Publisher", "ORGANIZATION"},
    {L"ORGANIZATION", "KL_ORGANIZATION"},
};

// Consulted when writing, to decide whether a value is split at ';'. Reading joins repeated
// entries of whatever key it is given, listed here or not.
constexpr const wchar_t* kListFieldNames[] = {
    L"Artist", L"Genre", L"Keywords", L"People", L"Places", L"Events", L"Country", L"Producer",
    L"Language", L"Composer", L"Conductor", L"Soloists", L"Director", L"Screenwriter", L"Actors",
    L"Studios", L"Credits", L"Cinematographer", L"Editor", L"Distributor", L"Prequel", L"Sequel",
    L"Music By", L"Author",
};

// Keys that an older version of the host wrote: "Quendrix:" and the host's
// field name, upper-cased. Read as fallbacks, removed by the first SetField.
constexpr const wchar_t* kLegacyPrefix = L"Quendrix:";
// The upper-cased form of kLegacyPrefix, matching what LegacyKey builds. PurgeLegacyKeys compares
// it case-sensitively, so the two constants must change together.
constexpr const char* kLegacyMark = "QUENDRIX:";

// Old keys that writing a field also removes.
struct ObsoleteKey {
    const char* fieldKey;
    const char* obsolete;
};
// A field key may stand in several rows: StoreField goes through the whole table, so writing
// DISCNUMBER clears both of its old keys.
constexpr ObsoleteKey kObsoleteKeys[] = {
    {"REPLAYGAIN_TRACK_GAIN", "REPLAY GAIN"},
    {"REPLAYGAIN_TRACK_PEAK", "PEAK LEVEL"},
    {"DISCNUMBER", "DISC #"},
    {"DISCNUMBER", "QUENDRIX:DISC #"},
};

// Names GetField answers without reading a comment of their own; a legacy
// key under one of them is never read, so it is only removed.
constexpr const wchar_t* kNamesWithoutComment[] = {
    L"Bitrate", L"Sample Rate", L"Channels", L"Bit Depth", L"Duration", L"Compression",
    L"Image File", L"Support Tag Writing", L"File Type", L"Year",
};

bool SameName(const wchar_t* a, const wchar_t* b) { return KLCompareNoCase(KLStringGlobals::Get(), a, b) == 0; }

// Null means the name has no row; callers then use the upper-cased name itself as the comment key.
const TagFieldRow* FindRow(const wchar_t* name) {
    for (const TagFieldRow& row : kTagFieldTable)
        if (SameName(row.name, name)) return &row;
    return nullptr;
}

KLString Upper(const wchar_t* text) {
    KLString out(text);
    out.MakeUpper();
    return out;
}

// For example, "Track #" gives "QUENDRIX:TRACK #": the host's field name goes in, not the comment
// key TRACKNUMBER.
KLString LegacyKey(const wchar_t* name) {
    KLString key;
    KLString::ConcatText(key, KLString(kLegacyPrefix), name);
    key.MakeUpper();
    return key;
}

KLString KeyText(const char* key) { return OpusTextFromUtf8(key); }

// A null sink still answers true, so a caller can ask whether a field has a value without
// receiving it.
bool SendText(IKLStringSink* sink, const KLString& text) {
    if (sink) sink->PutText(text.GetText(), text.GetLength());
    return true;
}

KLString DecimalText(int64_t value) {
    KLString text;
    text.SetInt64(value);
    return text;
}

// A Vorbis comment key is printable ASCII without '=' (0x20 to 0x7D).
bool CanBeKey(const KLString& key) {
    if (key.IsEmpty()) return false;
    for (const wchar_t* p = key.GetText(); *p; ++p)
        if (*p < 0x20 || *p > 0x7D || *p == L'=') return false;
    return true;
}

// The first day after the calendar's last year, 9999.
constexpr double kEndOfCalendar = 2958466.0;

// A day number is a text that reads whole as a number (blanks around it
// aside) above 0 and within the calendar; "2019-03-07" is none, though its
// start reads as 2019.
bool ReadDayNumber(const KLString& text, double& day) {
    int consumed = 0;
    day = KLTextToDouble(text.GetText(), &consumed);
    const wchar_t* rest = text.GetText() + consumed;
    while (*rest == L' ') ++rest;
    return consumed > 0 && !*rest && std::isfinite(day) && day > 0.0 && day < kEndOfCalendar;
}

// The keys whose entries StoreField (name) removes before it stores.
std::vector<std::string> RewrittenKeys(const KLString& name) {
    if (SameName(name, L"Date")) return {"KL_DATE", "DATE"};
    if (SameName(name, L"Album Artist")) return {"ALBUMARTIST", "ALBUM ARTIST"};
    const TagFieldRow* row = FindRow(name);
    if (!row) return {OpusUtf8FromText(Upper(name).GetText())};
    std::vector<std::string> keys{row->key};
    for (const ObsoleteKey& old : kObsoleteKeys)
        if (std::strcmp(old.fieldKey, row->key) == 0) keys.emplace_back(old.obsolete);
    return keys;
}

int YearOf(double day) {
    KLDateParts parts;
    parts.SetFromDate(KLDate(day), false, true);
    return parts.year;
}

}  // namespace

bool IsListField(const wchar_t* name) {
    if (!name || !name[0]) return false;
    for (const wchar_t* list : kListFieldNames)
        if (SameName(list, name)) return true;
    return false;
}

bool COpusFileInfo::GetComment(const KLString& key, KLString& out) const {
    out.Empty();
    const std::string utf8 = OpusUtf8FromText(key.GetText());
    bool found = false;
    // One pass: asking for the n-th value from the start each time would
    // make a long list cost the square of its length.
    for (uint32_t i = comments.FindFrom(utf8.c_str(), 0); i < comments.count;
         i = comments.FindFrom(utf8.c_str(), i + 1)) {
        const KLString text = OpusTextFromUtf8(comments.entries[i].value);
        if (text.IsEmpty()) continue;
        if (found) out.AppendChar(L';');
        out.Append(text);
        found = true;
    }
    return found;
}

bool COpusFileInfo::SendComment(IKLStringSink* sink, const KLString& key) const {
    KLString text;
    if (!GetComment(key, text)) return false;
    return SendText(sink, text);
}

bool COpusFileInfo::SetComment(const KLString& name, const KLString& key, const KLString& value) {
    const std::string utf8Key = OpusUtf8FromText(key.GetText());
    comments.RemoveKey(utf8Key.c_str());
    if (value.IsEmpty()) return false;
    if (!IsListField(name.GetText())) {
        comments.Add(utf8Key.c_str(), OpusUtf8FromText(value.GetText()).c_str());
        return true;
    }
    KLStringArray items;
    items.Split(value.GetText(), L";", true);
    bool stored = false;
    for (int i = 0; i < items.GetCount(); ++i) {
        // "A; ; B" holds two values: reading skips empty ones, so storing them
        // would only leave empty comments in the file.
        if (items[i].IsEmpty()) continue;
        comments.Add(utf8Key.c_str(), OpusUtf8FromText(items[i].GetText()).c_str());
        stored = true;
    }
    return stored;
}

// Weighs two sources: KL_DATE (or its legacy key) holds an exact day number, DATE a text that
// other programs may also edit. The day is meaningful only when the answer is true.
bool COpusFileInfo::ReadDate(double& day) const {
    KLString text;
    double exact = 0.0;
    if (GetComment(KLString(L"KL_DATE"), text))
        exact = KLTextToDouble(text);
    else if (GetComment(LegacyKey(L"Date"), text))
        exact = KLTextToDouble(text);

    if (GetComment(KLString(L"DATE"), text)) {
        KLDate year;
        year.FromYearText(text.GetText());
        if (year.value != 0.0) {
            if (exact != 0.0) {
                // The exact date counts only while DATE agrees on the year. With KL_DATE in May
                // 2001 and DATE "2001-05-03" the exact value is answered; if DATE has since become
                // "1999", that year wins over the outdated KL_DATE.
                day = YearOf(exact) == YearOf(year.value) ? exact : year.value;
                return true;
            }
            // A two-digit year alone is too vague to answer.
            if (text.GetLength() != 4) return false;
            day = year.value;
            return true;
        }
    }
    // Reached when DATE is absent or gives no year; an exact value of 0 means there is no date at
    // all.
    day = exact;
    return exact != 0.0;
}

// Stream facts and special names are answered first, then the table's keys, then the upper-cased
// name as a key. Legacy keys come last, so a current key with a non-empty value hides them.
bool COpusFileInfo::GetField(const wchar_t* name, IKLStringSink* sink) {
    if (!name) name = L"";
    if (SameName(name, L"Bitrate")) return SendText(sink, DecimalText(bitRate / 1000));
    if (SameName(name, L"Sample Rate")) return SendText(sink, DecimalText(sampleRate));
    if (SameName(name, L"Channels")) return SendText(sink, DecimalText(channels));
    if (SameName(name, L"Bit Depth")) return SendText(sink, DecimalText(32));
    if (SameName(name, L"Duration")) return SendText(sink, DecimalText(durationSeconds));
    if (SameName(name, L"Compression")) return SendText(sink, KLString(L"Opus"));
    if (SameName(name, L"Image File")) return GetCoverField(sink);
    if (SameName(name, L"Date")) {
        double day = 0.0;
        if (!ReadDate(day)) return false;
        KLString text;
        text.SetDouble(day, -1, false, 0, 0);
        return SendText(sink, text);
    }
    if (SameName(name, L"Support Tag Writing")) return SendText(sink, KLString(L"1"));
    if (SameName(name, L"File Type")) return SendText(sink, KLString(L"opus"));
    // Refused here and in StoreField; otherwise the name would fall through to a YEAR comment of
    // its own beside the date keys.
    if (SameName(name, L"Year")) return false;

    if (const TagFieldRow* row = FindRow(name)) {
        const KLString key = KeyText(row->key);
        // The stored gain carries a " dB" suffix and perhaps a plus sign, so it is read as a
        // number and written out afresh instead of being passed on as it stands.
        if (std::strcmp(row->key, "REPLAYGAIN_TRACK_GAIN") == 0) {
            KLString text;
            if (GetComment(key, text)) {
                KLString number;
                number.SetDouble(KLTextToDouble(text), 2, true, 0, 0);
                return SendText(sink, number);
            }
        } else if (SendComment(sink, key)) {
            return true;
        }
        return SendComment(sink, LegacyKey(name));
    }

    if (SendComment(sink, Upper(name))) return true;
    // The upper-cased name, "ALBUM ARTIST", was tried just above; this is the spelling without a
    // space. StoreField writes both.
    if (SameName(name, L"Album Artist") && SendComment(sink, KLString(L"ALBUMARTIST"))) return true;
    return SendComment(sink, LegacyKey(name));
}

COpusFileInfo::StoreResult COpusFileInfo::StoreDate(const KLString& value) {
    double number = 0.0;
    if (!value.IsEmpty() && !ReadDayNumber(value, number)) return StoreResult::Refused;
    comments.RemoveKey("KL_DATE");
    comments.RemoveKey("DATE");
    if (value.IsEmpty()) return StoreResult::Removed;
    const KLDate day(number);
    KLDateParts parts;
    parts.SetFromDate(day, false, true);
    const bool yearAlone = parts.month == 1 && parts.day == 1 && !day.HasTimeOfDay();
    KLString text;
    if (yearAlone) {
        text.SetInt64(parts.year);
    } else {
        comments.Add("KL_DATE", OpusUtf8FromText(value.GetText()).c_str());
        day.FormatTemplate(text, KLString(L"yyyy-MM-dd"), KLDateTemplateFlags::None, KLString());
    }
    comments.Add("DATE", OpusUtf8FromText(text.GetText()).c_str());
    return StoreResult::Stored;
}

bool COpusFileInfo::CanSave() const {
    return editor && reader && !reader->IsRemoteStream() && !reader->IsUnseekable();
}

COpusFileInfo::StoreResult COpusFileInfo::StoreField(const KLString& name, const KLString& value) {
    const auto stored = [](bool any) { return any ? StoreResult::Stored : StoreResult::Removed; };
    const wchar_t* text = name.GetText();
    if (SameName(text, L"Image File")) return SetCoverField(value.GetText());
    if (SameName(text, L"Year")) return StoreResult::Refused;
    if (SameName(text, L"Date")) return StoreDate(value);
    if (SameName(text, L"Album Artist")) {
        comments.RemoveKey("ALBUMARTIST");
        comments.RemoveKey("ALBUM ARTIST");
        if (value.IsEmpty()) return StoreResult::Removed;
        const std::string utf8 = OpusUtf8FromText(value.GetText());
        comments.Add("ALBUM ARTIST", utf8.c_str());
        comments.Add("ALBUMARTIST", utf8.c_str());
        return StoreResult::Stored;
    }

    const TagFieldRow* row = FindRow(text);
    if (!row) {
        // A name with other characters would be written as a broken key.
        const KLString key = Upper(text);
        if (!CanBeKey(key)) return StoreResult::Refused;
        return stored(SetComment(name, key, value));
    }

    KLString storedText = value;
    const bool gain = std::strcmp(row->key, "REPLAYGAIN_TRACK_GAIN") == 0;
    const bool peak = std::strcmp(row->key, "REPLAYGAIN_TRACK_PEAK") == 0;
    if (gain || peak) {
        // 0 is what an empty or non-numeric text reads as: nothing to store;
        // nor is a number beyond a double, which would be written as "+? dB".
        const double x = KLTextToDouble(value);
        if (x == 0.0 || !std::isfinite(x)) return StoreResult::Refused;
        storedText.SetDouble(x, gain ? 2 : 6, true, 0, 0);
        if (gain) {
            if (x > 0) {
                KLString signedText;
                KLString::Concat(signedText, KLString(L"+"), storedText);
                storedText = signedText;
            }
            storedText.Append(KLString(L" dB"));
        }
        // Stored texts are read by other programs: always a '.' separator.
        storedText.ReplaceChar(L',', L'.');
    }
    for (const ObsoleteKey& old : kObsoleteKeys)
        if (std::strcmp(old.fieldKey, row->key) == 0) comments.RemoveKey(old.obsolete);
    return stored(SetComment(name, KeyText(row->key), storedText));
}

bool COpusFileInfo::HasLegacyKeys() const {
    for (uint32_t i = 0; i < comments.count; ++i)
        if (std::strstr(comments.entries[i].key, kLegacyMark)) return true;
    return false;
}

void COpusFileInfo::PurgeLegacyKeys() {
    // One pass gathers the legacy keys in the order they first occur, each
    // with its values joined as GetComment joins them, and every key that
    // holds a value; deciding what to carry then never walks the list again.
    struct Legacy {
        const char* key;  // in the list, which stays as it is until the end
        KLString value;
    };
    std::vector<Legacy> legacy;
    std::unordered_map<std::string, size_t> legacyAt;
    std::unordered_set<std::string> answered;
    const size_t markLength = std::strlen(kLegacyMark);
    for (uint32_t i = 0; i < comments.count; ++i) {
        const char* key = comments.entries[i].key;
        const KLString text = OpusTextFromUtf8(comments.entries[i].value);
        if (std::strncmp(key, kLegacyMark, markLength) == 0) {
            const auto [at, fresh] = legacyAt.emplace(key, legacy.size());
            if (fresh) legacy.push_back({key, KLString()});
            KLString& joined = legacy[at->second].value;
            if (!text.IsEmpty()) {
                if (!joined.IsEmpty()) joined.AppendChar(L';');
                joined.Append(text);
            }
        }
        if (!text.IsEmpty()) answered.emplace(key);
    }
    const auto answers = [&answered](const KLString& key) {
        return answered.count(OpusUtf8FromText(key.GetText())) != 0;
    };

    // Each carry is stored into a list of its own, so that it costs what it
    // stores; the entries it would have replaced go in the final pass.
    VorbisComments carried;
    std::unordered_set<std::string> rewritten;
    const auto carry = [&](const KLString& field, const KLString& value) {
        VorbisComments own;
        comments.Swap(own);
        StoreResult result;
        try {
            result = StoreField(field, value);
        } catch (...) {
            comments.Swap(own);
            throw;
        }
        comments.Swap(own);
        if (result == StoreResult::Refused) return;
        for (std::string& key : RewrittenKeys(field)) rewritten.insert(std::move(key));
        for (uint32_t i = 0; i < own.count; ++i) {
            const VorbisComments::Entry& e = own.entries[i];
            carried.Add(e.key, e.keyLength, e.value, e.valueLength);
            if (!OpusTextFromUtf8(e.value).IsEmpty()) answered.emplace(e.key);
        }
    };

    for (const Legacy& l : legacy) {
        const char* suffix = l.key + markLength;
        const KLString name = OpusTextFromUtf8(suffix);
        if (name.IsEmpty() || std::strstr(suffix, kLegacyMark)) continue;
        bool answeredElsewhere = false;
        for (const wchar_t* special : kNamesWithoutComment) answeredElsewhere = answeredElsewhere || SameName(special, name);
        if (answeredElsewhere || l.value.IsEmpty()) continue;

        // Carried only where the fallback is what GetField answers now.
        if (SameName(name, L"Date")) {
            if (answers(KLString(L"KL_DATE"))) continue;
            if (answers(KLString(L"DATE"))) {
                carried.Add("KL_DATE", OpusUtf8FromText(l.value.GetText()).c_str());
                answered.emplace("KL_DATE");
            } else {
                carry(KLString(L"Date"), l.value);
            }
            continue;
        }
        if (const TagFieldRow* row = FindRow(name)) {
            if (answers(KeyText(row->key))) continue;
            carry(KLString(row->name), l.value);
            continue;
        }
        if (answers(Upper(name))) continue;
        if (SameName(name, L"Album Artist") && answers(KLString(L"ALBUMARTIST"))) continue;
        carry(name, l.value);
    }

    comments.RemoveWhere([&rewritten](const VorbisComments::Entry& e) {
        return std::strstr(e.key, kLegacyMark) || rewritten.count(e.key) != 0;
    });
    for (uint32_t i = 0; i < carried.count; ++i) {
        const VorbisComments::Entry& e = carried.entries[i];
        comments.Add(e.key, e.keyLength, e.value, e.valueLength);
    }
}

bool COpusFileInfo::SetField(const wchar_t* name, const wchar_t* value) {
    // A change that can never reach the file is not taken.
    if (!CanSave()) return false;
    // A value that changes nothing leaves the list as it was, legacy keys
    // included: the purge is undone and waits for the next change.
    std::unique_ptr<VorbisComments> beforePurge;
    if (purgeLegacyKeys && HasLegacyKeys()) {
        beforePurge = std::make_unique<VorbisComments>();
        beforePurge->CopyFrom(comments);
        PurgeLegacyKeys();
    }
    const uint32_t countBefore = comments.count;
    const StoreResult result = StoreField(KLString(name), KLString(value));
    const bool changed =
        result == StoreResult::Stored || (result == StoreResult::Removed && comments.count != countBefore);
    if (!changed) {
        if (beforePurge) comments.Swap(*beforePurge);
        return false;
    }
    purgeLegacyKeys = false;
    tagsChanged = true;
    return result == StoreResult::Stored;
}
