/*
 * Runs one tagging verb on one file through the plug-in's file-information object. RunTagVerb
 * checks the arguments first, then creates and opens the object and passes it to the function for
 * the verb. Edits count as saved only when Close answers true, so the changing verbs end in Save,
 * while the reading ones leave closing to the FileInfo destructor. Each function returns the exit
 * code and has already printed the reason for a failure.
 */
#include "HostTagging.h"

#include <cmath>
#include <cwchar>

namespace {

// Facts first, then the common tag fields, in the order a tag editor shows them.
constexpr const wchar_t* kShownFields[] = {
    L"Bitrate",  L"Sample Rate", L"Channels",     L"Bit Depth", L"Duration", L"Compression", L"File Type",
    L"Name",     L"Artist",      L"Album",        L"Album Artist", L"Genre", L"Track #",     L"Disc #",
    L"Date",     L"Comment",     L"Composer",     L"Publisher", L"Keywords", L"Notes",       L"Lyrics",
    L"Replay Gain", L"Peak Level", L"Image File",
};

// Owns the plug-in's object; Close runs once, when asked or at the end.
class FileInfo {
public:
    explicit FileInfo(IKLAudioFileInfo* info) : m_info(info) {}
    ~FileInfo() {
        // Close is called only after a successful Open that nobody has closed since; the object is
        // deleted in either case.
        if (m_info && m_open) m_info->Close();
        delete m_info;
    }
    FileInfo(const FileInfo&) = delete;
    FileInfo& operator=(const FileInfo&) = delete;

    IKLAudioFileInfo* operator->() const { return m_info; }
    bool Open(const std::wstring& path) { return m_open = m_info->Open(path.c_str()); }
    bool Close() {
        // Cleared before the call, so that a Close answering false is not repeated by the
        // destructor.
        m_open = false;
        return m_info->Close();
    }
    bool Get(const wchar_t* field, std::wstring& value) {
        TextSink sink;
        // Both a true answer and a call to the sink are needed. An empty text that was handed over
        // still counts as a value.
        const bool answered = m_info->GetField(field, &sink) && sink.calls > 0;
        value = answered ? sink.text : std::wstring();
        return answered;
    }

private:
    IKLAudioFileInfo* m_info;
    bool m_open = false;
};

// A day number (days since 1899-12-30, the time of day as fraction) as
// yyyy-MM-dd, for people; empty for a text that is none.
std::wstring DayNumberAsDate(std::wstring text) {
    // Accepts a decimal comma, as in "45292,5"; wcstod would stop at it.
    for (wchar_t& c : text)
        if (c == L',') c = L'.';
    wchar_t* end = nullptr;
    const double day = wcstod(text.c_str(), &end);
    // Written as a negated range so that NaN fails as well. The last day accepted, 2958465, is
    // 9999-12-31.
    if (end == text.c_str() || !(day >= 1.0 && day < 2958466.0)) return std::wstring();
    // Days from 1970-01-01, then the civil calendar from that count.
    const long long z = static_cast<long long>(std::floor(day)) - 25569 + 719468;
    // z counts days from 0000-03-01, and an era is 400 years or 146097 days. Years starting in
    // March put the leap day last. Day 45292 gives z = 739191, era 5 and doe 8706.
    const long long era = z / 146097;
    const long long doe = z - era * 146097;
    // Takes out the leap days before dividing by 365: 8706 - 5 gives year 23 of the era, and the
    // next line gives day 306 of it.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and five of them from there span 153 days. Day 306 gives mp =
    // 10 and d = 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year: mp 10 is month 1, so 23 + 2000 + 1 makes
    // 2024-01-01.
    const long long y = yoe + era * 400 + (m <= 2);
    wchar_t out[32];
    swprintf(out, 32, L"%04lld-%02lld-%02lld", y, m, d);
    return out;
}

// "\r\n" as "\n": the summary's comment lines end in both, and so do the
// lines of a value written on Windows.
std::wstring PlainLines(std::wstring text) {
    // Erases only the "\r" of each pair; one standing alone stays.
    for (size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;) text.erase(at, 1);
    return text;
}

bool OpenFileInfo(Plugin& plugin, Host& host, const std::wstring& path, IKLAudioFileInfo*& out) {
    out = nullptr;
    if (!plugin.getFileInfo) {
        Fail(L"the plug-in does not export GetFileInfo", kNoPlugin);
        return false;
    }
    // The pointer decides, not the returned number; it was set to null above so that an untouched
    // out reads as failure.
    plugin.getFileInfo(&host, &out);
    if (!out) Fail(L"the plug-in gave no file-information object");
    return out != nullptr;
}

int Tags(FileInfo& info) {
    TextSink summary;
    if (info->GetInfoText(&summary) && summary.calls) {
        std::wstring text = PlainLines(summary.text);
        if (!text.empty() && text.back() != L'\n') text += L'\n';
        // The extra newline leaves a blank line between summary and fields.
        Print(text + L"\n");
    }
    for (const wchar_t* field : kShownFields) {
        std::wstring value;
        if (!info.Get(field, value)) continue;
        if (wcscmp(field, L"Date") == 0) {
            const std::wstring date = DayNumberAsDate(value);
            // The raw number stays in front, as in "45292 (2024-01-01)", because that is the form
            // the field itself holds.
            if (!date.empty()) value += L" (" + date + L")";
        }
        Print(std::wstring(field) + L": " + PlainLines(value) + L"\n");
    }
    return kOk;
}

int Get(FileInfo& info, const std::wstring& path, const std::wstring& field) {
    std::wstring value;
    if (!info.Get(field.c_str(), value)) return Fail(path + L" has no value for \"" + field + L"\"");
    // Printed as the plug-in gave it, without the line-end change that Tags makes.
    Print(value + L"\n");
    return kOk;
}

int Save(FileInfo& info, const std::wstring& path) {
    if (!info.Close())
        return Fail(L"the plug-in could not save the tags of " + path +
                    L" (Close answered false); the file keeps its old tags");
    return kOk;
}

struct Assignment {
    std::wstring field, value;
};

int Set(FileInfo& info, const std::wstring& path, const std::vector<Assignment>& assignments) {
    std::wstring refused;
    for (const Assignment& a : assignments) {
        // An empty value removes the field; the plug-in answers false for that too.
        if (!info->SetField(a.field.c_str(), a.value.c_str()) && !a.value.empty())
            refused += (refused.empty() ? L"" : L", ") + a.field;
    }
    // Saves even when some fields were refused, so the accepted ones are kept. A failed save is
    // reported first, since then none of them reached the file.
    const int saved = Save(info, path);
    if (saved != kOk) return saved;
    if (!refused.empty()) return Fail(L"the plug-in did not store: " + refused + L" (the other fields were saved)");
    return kOk;
}

int CoverGet(FileInfo& info, const std::wstring& path, const std::wstring& outPath) {
    if (RefuseOutputOntoInput(path, outPath) != kOk) return kFailed;
    std::wstring extracted;
    // Asking for this field yields the path of an image file extracted for the purpose, which is
    // deleted again below whether or not the copy works.
    if (!info.Get(L"Image File", extracted)) return Fail(path + L" has no cover the plug-in can extract");
    const bool copied = CopyFileW(extracted.c_str(), outPath.c_str(), FALSE);
    // Taken before DeleteFileW, which can replace the error code.
    const DWORD error = GetLastError();
    DeleteFileW(extracted.c_str());
    if (!copied) return Fail(L"cannot copy the cover to " + outPath + L" (" + ErrorText(error) + L")");
    Print(L"cover: " + outPath + L"\n");
    return kOk;
}

int CoverSet(FileInfo& info, const std::wstring& path, const std::wstring& imagePath) {
    const bool stored = info->SetField(L"Image File", imagePath.c_str());
    // Closes the object even after a refused image; a failed save takes precedence over the
    // refusal.
    const int saved = Save(info, path);
    if (saved != kOk) return saved;
    if (!stored) return Fail(L"the plug-in could not make a cover of " + imagePath);
    return kOk;
}

int Clear(FileInfo& info, const std::wstring& path) {
    // Here 0 means success, unlike the true of SetField and Close. The clearing still needs Save
    // to be confirmed.
    if (info->RunCommand(0) != 0) return Fail(L"the plug-in refused to clear the tags");
    return Save(info, path);
}

}  // namespace

bool IsTagVerb(const std::wstring& verb) {
    for (const wchar_t* known : {L"tags", L"get", L"set", L"cover-get", L"cover-set", L"clear"})
        if (verb == known) return true;
    return false;
}

bool TagVerbTakes(const std::wstring& verb, int arguments) {
    if (verb == L"set") return arguments >= 1;
    const int wanted = verb == L"get" || verb == L"cover-get" || verb == L"cover-set" ? 1 : 0;
    // An unknown verb also gets wanted = 0, so IsTagVerb has to turn it down.
    return IsTagVerb(verb) && arguments == wanted;
}

int RunTagVerb(Plugin& plugin, const std::wstring& verb, const std::wstring& path,
               const std::vector<std::wstring>& args) {
    // Guarantees that args[0] exists wherever a verb below uses it, whoever the caller is.
    if (!TagVerbTakes(verb, static_cast<int>(args.size()))) return Fail(L"wrong arguments for " + verb, kUsage);
    std::vector<Assignment> assignments;
    if (verb == L"set") {
        for (const std::wstring& arg : args) {
            // Splits at the first '=', so "Comment=a=b" sets Comment to "a=b", and "Genre=" gives
            // the empty value that removes the field. A leading '=' would leave no field name.
            const size_t equals = arg.find(L'=');
            if (equals == 0 || equals == std::wstring::npos)
                return Fail(L"set wants FIELD=VALUE, not \"" + arg + L"\"", kUsage);
            assignments.push_back({arg.substr(0, equals), arg.substr(equals + 1)});
        }
    }
    std::wstring imagePath;
    if (verb == L"cover-set") {
        // Checked before the plug-in's object exists, so a wrong image path never opens the audio
        // file.
        imagePath = FullPath(args[0].c_str());
        if (!FileExists(imagePath)) return Fail(L"no such image: " + imagePath);
    }

    // Declared before info, so it is destroyed after the object that was given its address.
    Host host;
    IKLAudioFileInfo* object = nullptr;
    if (!OpenFileInfo(plugin, host, path, object)) return plugin.getFileInfo ? kFailed : kNoPlugin;
    FileInfo info(object);
    if (!info.Open(path)) return Fail(L"the plug-in cannot open " + path);

    if (verb == L"tags") return Tags(info);
    if (verb == L"get") return Get(info, path, args[0]);
    if (verb == L"set") return Set(info, path, assignments);
    if (verb == L"cover-get") return CoverGet(info, path, FullPath(args[0].c_str()));
    if (verb == L"cover-set") return CoverSet(info, path, imagePath);
    // Only "clear" is left, as the check at the top lets no other verb through.
    return Clear(info, path);
}
