#include "HostTagging.h"

#include <cwchar>
#include <cwctype>
#include <functional>

namespace {

// Facts first, then the common tag fields, in the order a tag editor shows them.
constexpr const wchar_t* kShownFields[] = {
    L"Bitrate",  L"Sample Rate", L"Channels",     L"Bit Depth", L"Duration", L"Compression", L"File Type",
    L"Name",     L"Artist",      L"Album",        L"Album Artist", L"Genre", L"Track #",     L"Disc #",
    L"Date",     L"Comment",     L"Composer",     L"Publisher", L"Keywords", L"Notes",       L"Lyrics",
    L"Replay Gain", L"Peak Level", L"Image File",
};

constexpr const wchar_t* kStreamFact = L"it is a fact of the stream, not a tag";

// Why the plug-in refuses a value of a field (refused), and why an empty
// value leaves a field in place (kept); null: the general words below.
struct FieldNote {
    const wchar_t* field;
    const wchar_t* refused;
    const wchar_t* kept;
};
constexpr FieldNote kFieldNotes[] = {
    {L"Replay Gain", L"Replay Gain takes a gain in dB other than 0, such as -6.5",
     L"the plug-in replaces a gain but never removes one"},
    {L"Peak Level", L"Peak Level takes a peak other than 0, such as 0.98",
     L"the plug-in replaces a peak but never removes one"},
    {L"Year", L"the plug-in keeps no Year; set Date (yyyy, yyyy-mm-dd or a day number)", nullptr},
    {L"Date", L"a date is yyyy, yyyy-mm-dd or a day number (days since 1899-12-30)", nullptr},
    {L"Image File", L"the image library cannot load it as a picture (JPEG, PNG, BMP or GIF)",
     L"the file holds another front cover"},
    {L"Bitrate", nullptr, kStreamFact},
    {L"Sample Rate", nullptr, kStreamFact},
    {L"Channels", nullptr, kStreamFact},
    {L"Bit Depth", nullptr, kStreamFact},
    {L"Duration", nullptr, kStreamFact},
    {L"Compression", nullptr, kStreamFact},
    {L"File Type", nullptr, kStreamFact},
    {L"Support Tag Writing", nullptr, kStreamFact},
};

// The plug-in compares field names ignoring case; so does the host.
bool SameField(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

const FieldNote* NoteOf(const std::wstring& field) {
    for (const FieldNote& note : kFieldNotes)
        if (SameField(field, note.field)) return &note;
    return nullptr;
}

// A tag's key is printable ASCII up to '}' (and no '='); the plug-in stores
// no other name.
bool CanBeKey(const std::wstring& field) {
    for (wchar_t c : field)
        if (c < 0x20 || c > 0x7D) return false;
    return true;
}

// Whether a list value holds no item: only ';' and blanks.
bool HoldsOnlySeparators(const std::wstring& value) {
    for (wchar_t c : value)
        if (c != L';' && !iswspace(c)) return false;
    return true;
}

std::wstring RefusedWhy(const std::wstring& field, const std::wstring& value) {
    const FieldNote* note = NoteOf(field);
    if (note && note->refused) return note->refused;
    if (!CanBeKey(field))
        return L"a field name of its own takes only printable ASCII characters, from ' ' to '}'";
    if (HoldsOnlySeparators(value))
        return L"the list holds no item, only ';' and blanks; an empty value (\"" + field + L"=\") removes the field";
    return L"the plug-in did not store it";
}

std::wstring KeptWhy(const std::wstring& field) {
    const FieldNote* note = NoteOf(field);
    return note && note->kept ? note->kept : L"the plug-in keeps it when given an empty value";
}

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
        m_open = false;
        return m_info->Close();
    }
    // Drops every change: a new Open lets go of the file without saving it.
    void Abandon() {
        m_info->Open(L"");
        m_open = false;
    }
    bool Get(const wchar_t* field, std::wstring& value) {
        TextSink sink;
        const bool answered = m_info->GetField(field, &sink) && sink.calls > 0;
        value = answered ? sink.text : std::wstring();
        return answered;
    }

private:
    IKLAudioFileInfo* m_info;
    bool m_open = false;
};

// "\r\n" as "\n": the summary's comment lines end in both, and so do the
// lines of a value written on Windows.
std::wstring PlainLines(std::wstring text) {
    // Erases only the "\r" of each pair; one standing alone stays.
    for (size_t at; (at = text.find(L"\r\n")) != std::wstring::npos;) text.erase(at, 1);
    return text;
}

// A day number as the plug-in answers it, for people: "2019-03-07 (day 43531)".
std::wstring DateLine(const std::wstring& dayNumber) {
    const std::wstring date = DateForPeople(dayNumber);
    return date.empty() ? dayNumber : date + L" (day " + dayNumber + L")";
}

// The kind of picture in the file at path ("JPEG"), or empty.
std::wstring PictureKindOfFile(const std::wstring& path) {
    const std::string head = FirstBytes(path, 64);
    return PictureKind(reinterpret_cast<const uint8_t*>(head.data()), head.size());
}

// The extracted copy at path, in words: "front cover, JPEG picture, 560 bytes".
std::wstring CoverWords(const std::wstring& path) {
    const std::wstring kind = PictureKindOfFile(path);
    return L"front cover, " + (kind.empty() ? std::wstring(L"picture of a kind the host does not know") : kind + L" picture") +
           L", " + std::to_wstring(StateOf(path).size) + L" bytes";
}

uint32_t PictureTypeOfBase64(const std::wstring& text) {
    // The type is the block's first four bytes: the first six Base64 digits
    // and two bits of the seventh.
    static constexpr wchar_t kDigits[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) {
        const wchar_t* digit = i < text.size() ? wcschr(kDigits, text[i]) : nullptr;
        if (!digit || !*digit) return 0xFFFFFFFFu;
        bits = bits << 6 | static_cast<uint64_t>(digit - kDigits);
    }
    return static_cast<uint32_t>(bits >> 16);
}

// The cover of the open file, extracted by the plug-in into a copy that the
// host deletes when the verb ends. false, with why in words (and the exit
// code), when there is none.
bool ExtractCover(FileInfo& info, Host& host, const UserPath& path, std::wstring& copy, std::wstring& why, int& code) {
    if (info.Get(L"Image File", copy) && !copy.empty()) return true;
    code = kNothing;
    if (!host.ImagePathProblem().empty()) {
        why = L"no copy of the cover of " + path.shown + L" can be made: " + host.ImagePathProblem();
        code = kFileProblem;
        return false;
    }
    // The picture blocks, whichever kind, to tell what the file holds instead.
    std::wstring blocks;
    if (!info.Get(L"METADATA_BLOCK_PICTURE", blocks) || blocks.empty()) {
        why = path.shown + L" has no cover";
        return false;
    }
    std::wstring kinds;
    bool front = false;
    for (size_t from = 0; from <= blocks.size();) {
        size_t end = blocks.find(L';', from);
        if (end == std::wstring::npos) end = blocks.size();
        const uint32_t type = PictureTypeOfBase64(blocks.substr(from, end - from));
        front = front || type == 3;
        const std::wstring name = type == 0xFFFFFFFFu ? L"a damaged picture" : PictureTypeName(type);
        if (kinds.find(name) == std::wstring::npos) kinds += (kinds.empty() ? L"" : L", ") + name;
        from = end + 1;
    }
    why = front ? path.shown + L" has a front cover the plug-in cannot extract (neither JPEG nor PNG, or damaged)"
                : path.shown + L" has no front cover (it holds: " + kinds + L")";
    return false;
}

// Whether the plug-in read the tags of the file it opened, and so can save
// them (the host's readers are local and seekable): command 0 answers -1
// where it could not. It empties the list, so it is asked only where the verb
// keeps nothing of the object, which is dropped unsaved.
bool TagsWereRead(FileInfo& info) {
    const bool read = info->RunCommand(0) == 0;
    info.Abandon();
    return read;
}

// The same asked of an object of its own on the file at path, for a verb
// whose object may hold changes.
bool PluginCanSave(Plugin& plugin, Host& host, const std::wstring& path) {
    IKLAudioFileInfo* object = nullptr;
    plugin.getFileInfo(&host, &object);
    if (!object) return false;
    FileInfo probe(object);
    probe.Open(path);  // an object that did not open cannot save either
    return TagsWereRead(probe);
}

int FailCannotChange(FileInfo& info, const UserPath& path) {
    info.Abandon();
    return Fail(L"the plug-in cannot change the tags of " + path.shown + L" (it could not read them); nothing was written",
                kFileProblem);
}

int FailTagsUnread(const UserPath& path) {
    return Fail(L"the plug-in could not read the tags of " + path.shown, kFileProblem);
}

int Tags(FileInfo& info, Host& host, const UserPath& path) {
    TextSink summary;
    std::wstring text, fields, coverProblem;
    if (info->GetInfoText(&summary) && summary.calls) {
        text = PlainLines(summary.text);
        if (!text.empty() && text.back() != L'\n') text += L'\n';
        text += L"\n";
    }
    for (const wchar_t* field : kShownFields) {
        std::wstring value;
        if (wcscmp(field, L"Image File") == 0) {
            int code = kOk;
            if (ExtractCover(info, host, path, value, coverProblem, code)) fields += std::wstring(field) + L": " + CoverWords(value) + L"\n";
            else if (code != kFileProblem) coverProblem.clear();
            continue;
        }
        if (!info.Get(field, value)) continue;
        if (wcscmp(field, L"Date") == 0) value = DateLine(value);
        fields += std::wstring(field) + L": " + PlainLines(value) + L"\n";
    }
    // Where the plug-in could not read the tags, the summary's "Tag: (0
    // fields ...)" and all after it would say that the file has none.
    const bool tagsRead = TagsWereRead(info);
    const size_t tagLine = text.find(L"\nTag: (");
    if (!tagsRead && tagLine != std::wstring::npos) text.resize(tagLine + 1);
    Print(text + fields);
    if (!coverProblem.empty()) Fail(coverProblem, kFileProblem);
    if (!tagsRead) return FailTagsUnread(path);
    return kOk;
}

int Get(FileInfo& info, Host& host, const UserPath& path, const std::wstring& field) {
    std::wstring value;
    if (SameField(field, L"Image File")) {
        std::wstring why;
        int code = kOk;
        if (!ExtractCover(info, host, path, value, why, code)) {
            if (code == kNothing && !TagsWereRead(info)) return FailTagsUnread(path);
            return Fail(why, code);
        }
        Print(CoverWords(value) + L" (cover-get copies it out)\n");
        return kOk;
    }
    // A file whose tags the plug-in could not read may well hold this one.
    if (!info.Get(field.c_str(), value))
        return TagsWereRead(info) ? Fail(path.shown + L" has no value for \"" + field + L"\"", kNothing)
                                  : FailTagsUnread(path);
    Print(value + L"\n");
    return kOk;
}

// Closes the object, which saves; kOk, or kFileProblem after saying why not.
int Save(FileInfo& info, const UserPath& path, const FileState& before, unsigned long long growth) {
    const bool saved = info.Close();
    const DWORD error = GetLastError();
    if (saved) return kOk;
    return Fail(WhySaveFailed(path, before, error, growth), kFileProblem);
}

struct Assignment {
    std::wstring field, value;
};

Assignment Split(const std::wstring& arg) {
    const size_t equals = arg.find(L'=');
    return {arg.substr(0, equals), arg.substr(equals + 1)};
}

// Whether the plug-in can save the open file's tags at all: asked where the
// object's own answers do not tell (an empty value answers false also when
// it removed a field, so the object may hold a change).
using SaveProbe = std::function<bool()>;

int Set(FileInfo& info, const SaveProbe& canSave, const UserPath& path, const FileState& before,
        const std::vector<std::wstring>& args) {
    std::wstring problems;
    int code = kOk;
    unsigned long long growth = 0;
    bool setsDate = false;
    bool anyStored = false;
    for (const std::wstring& arg : args) {
        const Assignment a = Split(arg);
        growth += a.value.size() * 3;
        setsDate = setsDate || (SameField(a.field, L"Date") && !a.value.empty());
        const bool stored = info->SetField(a.field.c_str(), a.value.c_str());
        anyStored = anyStored || stored;
        std::wstring left;
        // An empty value answers false whether or not it removed the field:
        // what reads back tells.
        if (a.value.empty() && info.Get(a.field.c_str(), left)) {
            problems += L"\n  \"" + arg + L"\" did not remove " + a.field + L": " + KeptWhy(a.field);
            if (code == kOk) code = kNothing;
        } else if (!a.value.empty() && !stored) {
            problems += L"\n  \"" + arg + L"\" was refused: " + RefusedWhy(a.field, a.value);
            code = kUsage;
        }
    }
    // A file whose tags cannot be saved takes no value at all: one stored says it can.
    if (!anyStored && !canSave()) return FailCannotChange(info, path);
    if (code != kOk) {
        info.Abandon();
        return Fail(L"nothing was written to " + path.shown + L":" + problems, code);
    }
    // The date as stored, after every assignment: the last of several wins.
    std::wstring date;
    if (setsDate) info.Get(L"Date", date);
    if (const int saved = Save(info, path, before, growth)) return saved;
    if (!date.empty()) Print(L"Date: " + DateLine(date) + L"\n");
    return kOk;
}

int CoverGet(FileInfo& info, Host& host, const UserPath& path, const UserPath& out) {
    if (const int refused = RefuseOutput(path, out)) return refused;
    std::wstring copy, why;
    int code = kOk;
    if (!ExtractCover(info, host, path, copy, why, code)) {
        if (code == kNothing && !TagsWereRead(info)) return FailTagsUnread(path);
        return Fail(why, code);
    }
    const std::wstring kind = PictureKindOfFile(copy);
    const std::wstring named = PictureKindOfName(out.full);
    // A misnamed picture opens in the wrong program, or in none.
    if (!kind.empty() && !named.empty() && named != kind)
        return Fail(out.shown + L" names a " + named + L" picture, but the cover of " + path.shown + L" is a " + kind +
                    L" picture: give it the extension " + PictureExtension(kind) + L"; nothing was written", kUsage);
    const FileState outBefore = StateOf(out.full);
    if (!CopyFileW(copy.c_str(), out.full.c_str(), FALSE)) {
        const DWORD error = GetLastError();
        if (IsFolder(out.full)) return Fail(L"cannot write the cover to " + out.shown + L": it is a folder", kFileProblem);
        // A copy cut short (a full disk) would open as a broken picture.
        const FileState outAfter = StateOf(out.full);
        const bool begun = outAfter.exists && (!outBefore.exists || outAfter.size != outBefore.size ||
                                               CompareFileTime(&outAfter.written, &outBefore.written) != 0);
        if (begun) DeleteFileW(out.full.c_str());
        return Fail(L"cannot write the cover to " + out.shown + L": " + ErrorWords(error) +
                        (begun ? L"; the partial file was deleted" : L""),
                    kFileProblem);
    }
    Print(L"cover: " + CoverWords(copy) + L", copied to " + out.shown + L"\n");
    return kOk;
}

int CoverSet(FileInfo& info, const UserPath& path, const FileState& before, const UserPath& image) {
    // A refused picture changes nothing: the object itself can tell.
    if (!info->SetField(L"Image File", image.full.c_str())) {
        if (!TagsWereRead(info)) return FailCannotChange(info, path);
        return Fail(L"nothing was written to " + path.shown + L": " + image.shown + L" was refused: " + RefusedWhy(L"Image File", image.full),
                    kUsage);
    }
    // The picture, in Base64, and room for the pages around it.
    return Save(info, path, before, StateOf(image.full).size * 4 / 3 + 4096);
}

int Clear(FileInfo& info, const UserPath& path, const FileState& before) {
    if (info->RunCommand(0) != 0) return FailCannotChange(info, path);
    return Save(info, path, before, 0);
}

bool Writes(const std::wstring& verb) { return verb == L"set" || verb == L"cover-set" || verb == L"clear"; }

// The copies of covers that a verb had the plug-in extract go when it ends.
struct ImageCleanup {
    Host& host;
    ~ImageCleanup() { host.DeleteImages(); }
};

}  // namespace

int PrepareTagArguments(const std::wstring& verb, std::vector<std::wstring>& args) {
    if (verb == L"cover-set") return CheckReadable(PathArgument(3, args[0].c_str()));
    if (verb != L"set") return kOk;
    for (std::wstring& arg : args) {
        const size_t equals = arg.find(L'=');
        if (equals == 0 || equals == std::wstring::npos)
            return Fail(L"set wants FIELD=VALUE, not \"" + arg + L"\"", kUsage);
        Assignment a = Split(arg);
        if (a.value.empty()) continue;
        // The plug-in would keep such a value as a tag of that name, which the
        // field never answers: the set would look done and change nothing.
        const FieldNote* note = NoteOf(a.field);
        if (note && note->kept == kStreamFact)
            return Fail(L"\"" + arg + L"\" was refused: " + a.field + L" is a fact of the stream, not a tag; nothing was written",
                        kUsage);
        // The picture's path, like cover-set's: a missing one is no picture the library refused.
        if (SameField(a.field, L"Image File")) {
            if (const int unreadable = CheckReadable({FullPath(a.value.c_str()), a.value})) return unreadable;
            continue;
        }
        if (!SameField(a.field, L"Date")) continue;
        std::wstring day, why;
        if (!ParseUserDate(a.value, day, why))
            return Fail(L"\"" + arg + L"\" was refused: " + why + L"; nothing was written", kUsage);
        arg = a.field + L"=" + day;
    }
    return kOk;
}

int RunTagVerb(Plugin& plugin, const std::wstring& verb, const UserPath& path, const std::vector<std::wstring>& args) {
    if (!plugin.getFileInfo) return Fail(L"the plug-in does not export GetFileInfo", kFileProblem);
    if (Writes(verb)) {
        if (const int readOnly = CheckWritable(path)) return readOnly;
    }
    const FileState before = StateOf(path.full);

    Host host;
    ImageCleanup cleanup{host};
    IKLAudioFileInfo* object = nullptr;
    plugin.getFileInfo(&host, &object);
    if (!object) return Fail(L"the plug-in gave no file-information object", kFileProblem);
    FileInfo info(object);
    if (!info.Open(path.full)) return FailNotOpus(path);

    if (verb == L"tags") return Tags(info, host, path);
    if (verb == L"get") return Get(info, host, path, args[0]);
    const SaveProbe canSave = [&plugin, &host, &path] { return PluginCanSave(plugin, host, path.full); };
    if (verb == L"set") return Set(info, canSave, path, before, args);
    if (verb == L"cover-get") return CoverGet(info, host, path, PathArgument(3, args[0].c_str()));
    if (verb == L"cover-set") return CoverSet(info, path, before, PathArgument(3, args[0].c_str()));
    return Clear(info, path, before);
}
