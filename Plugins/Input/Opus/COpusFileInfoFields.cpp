// The host's field names against the Vorbis comment keys: the field table,
// the list fields, the legacy keys, the date and the replay-gain texts.
#include <cstring>
#include <string>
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
    // FindNth counts from 1 and its null ends the loop. Empty values are passed over before the
    // separator is added, so the entries "A", "" and "B" give "A;B".
    for (int32_t n = 1;; ++n) {
        const char* value = comments.FindNth(utf8.c_str(), n);
        if (!value) break;
        const KLString text = OpusTextFromUtf8(value);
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
    // Removing first makes this a replacement rather than an addition, and lets an empty value
    // serve as a delete.
    comments.RemoveKey(utf8Key.c_str());
    if (value.IsEmpty()) return false;
    if (!IsListField(name.GetText())) {
        comments.Add(utf8Key.c_str(), OpusUtf8FromText(value.GetText()).c_str());
        return true;
    }
    KLStringArray items;
    items.Split(value.GetText(), L";", true);
    // One entry per item: Genre "Rock;Jazz" becomes two GENRE comments, which GetComment joins
    // back to "Rock;Jazz".
    for (int i = 0; i < items.GetCount(); ++i)
        comments.Add(utf8Key.c_str(), OpusUtf8FromText(items[i].GetText()).c_str());
    return true;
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

bool COpusFileInfo::StoreDate(const KLString& value) {
    comments.RemoveKey("KL_DATE");
    comments.RemoveKey("DATE");
    if (value.IsEmpty()) return false;
    const KLDate day(KLTextToDouble(value));
    KLDateParts parts;
    parts.SetFromDate(day, false, true);
    // Midnight on 1 January is how a bare year looks as a day number, so that date is stored as
    // DATE "2001" with no KL_DATE. 3 May 2001 gets both keys, with DATE "2001-05-03".
    const bool yearAlone = parts.month == 1 && parts.day == 1 && !day.HasTimeOfDay();
    KLString text;
    if (yearAlone) {
        text.SetInt64(parts.year);
    } else {
        // Keeps the host's text unchanged, including any time of day, which the DATE text below
        // cannot hold.
        comments.Add("KL_DATE", OpusUtf8FromText(value.GetText()).c_str());
        day.FormatTemplate(text, KLString(L"yyyy-MM-dd"), KLDateTemplateFlags::None, KLString());
    }
    comments.Add("DATE", OpusUtf8FromText(text.GetText()).c_str());
    return true;
}

bool COpusFileInfo::StoreField(const KLString& name, const KLString& value) {
    const wchar_t* text = name.GetText();
    if (SameName(text, L"Image File")) return SetCoverField(value.GetText());
    if (SameName(text, L"Year")) return false;
    if (SameName(text, L"Date")) return StoreDate(value);
    if (SameName(text, L"Album Artist")) {
        // Both spellings go before either is added, so an old value cannot survive under one of
        // them, and an empty value clears both.
        comments.RemoveKey("ALBUMARTIST");
        comments.RemoveKey("ALBUM ARTIST");
        if (value.IsEmpty()) return false;
        const std::string utf8 = OpusUtf8FromText(value.GetText());
        comments.Add("ALBUM ARTIST", utf8.c_str());
        comments.Add("ALBUMARTIST", utf8.c_str());
        return true;
    }

    const TagFieldRow* row = FindRow(text);
    if (!row) return SetComment(name, Upper(text), value);

    KLString stored = value;
    const bool gain = std::strcmp(row->key, "REPLAYGAIN_TRACK_GAIN") == 0;
    const bool peak = std::strcmp(row->key, "REPLAYGAIN_TRACK_PEAK") == 0;
    if (gain || peak) {
        // 0 is what an empty or non-numeric text reads as: nothing to store.
        const double x = KLTextToDouble(value);
        if (x == 0.0) return false;
        stored.SetDouble(x, gain ? 2 : 6, true, 0, 0);
        if (gain) {
            // A negative number already has its sign in the text; a positive one needs the plus
            // added.
            if (x > 0) {
                KLString signedText;
                KLString::Concat(signedText, KLString(L"+"), stored);
                stored = signedText;
            }
            stored.Append(KLString(L" dB"));
        }
        // Stored texts are read by other programs: always a '.' separator.
        stored.ReplaceChar(L',', L'.');
    }
    for (const ObsoleteKey& old : kObsoleteKeys)
        if (std::strcmp(old.fieldKey, row->key) == 0) comments.RemoveKey(old.obsolete);
    return SetComment(name, KeyText(row->key), stored);
}

// Works in two passes: the first copies values to current keys, the second deletes the legacy
// entries. The keys are gathered as copies beforehand because storing a field adds and removes
// entries in the list being scanned.
void COpusFileInfo::PurgeLegacyKeys() {
    std::vector<std::string> legacyKeys;
    for (uint32_t i = 0; i < comments.count; ++i) {
        const char* key = comments.entries[i].key;
        if (std::strncmp(key, kLegacyMark, std::strlen(kLegacyMark)) != 0) continue;
        bool seen = false;
        for (const std::string& k : legacyKeys) seen = seen || k == key;
        if (!seen) legacyKeys.emplace_back(key);
    }

    KLString unused;
    for (const std::string& key : legacyKeys) {
        const KLString name = OpusTextFromUtf8(key.c_str() + std::strlen(kLegacyMark));
        // A name that still contains the mark, as from "QUENDRIX:QUENDRIX:MOOD", would be stored
        // under a key that the last loop deletes again, so it is not carried.
        if (name.IsEmpty() || std::strstr(key.c_str() + std::strlen(kLegacyMark), kLegacyMark)) continue;
        bool answeredElsewhere = false;
        for (const wchar_t* special : kNamesWithoutComment) answeredElsewhere = answeredElsewhere || SameName(special, name);
        if (answeredElsewhere) continue;
        KLString value;
        if (!GetComment(OpusTextFromUtf8(key.c_str()), value)) continue;

        // Carried only where the fallback is what GetField answers now.
        if (SameName(name, L"Date")) {
            if (GetComment(KLString(L"KL_DATE"), unused)) continue;
            // With a DATE present only KL_DATE is added, since StoreDate would replace that DATE.
            // ReadDate then compares the two years just as it did with the legacy key.
            if (GetComment(KLString(L"DATE"), unused))
                comments.Add("KL_DATE", OpusUtf8FromText(value.GetText()).c_str());
            else
                StoreDate(value);
            continue;
        }
        if (const TagFieldRow* row = FindRow(name)) {
            if (GetComment(KeyText(row->key), unused)) continue;
            // Goes through StoreField so that the value gets the field's usual form: lists are
            // split again and gains reformatted.
            StoreField(KLString(row->name), value);
            continue;
        }
        if (GetComment(Upper(name), unused)) continue;
        if (SameName(name, L"Album Artist") && GetComment(KLString(L"ALBUMARTIST"), unused)) continue;
        StoreField(name, value);
    }

    // The index stays put after a removal, because another entry may have moved into that place.
    for (uint32_t i = 0; i < comments.count;) {
        if (std::strstr(comments.entries[i].key, kLegacyMark)) {
            // RemoveKey frees the key it compares with: hand it a copy.
            const std::string key = comments.entries[i].key;
            comments.RemoveKey(key.c_str());
        } else {
            ++i;
        }
    }
}

bool COpusFileInfo::SetField(const wchar_t* name, const wchar_t* value) {
    // Set before storing and whatever the outcome, because a false answer can still follow a
    // removal that Close has to save.
    tagsChanged = true;
    if (purgeLegacyKeys) {
        purgeLegacyKeys = false;
        // Must run before the new value is stored. If the host clears a field first and the purge
        // came afterwards, the field's legacy value would be carried back into it.
        PurgeLegacyKeys();
    }
    return StoreField(KLString(name), KLString(value));
}
