// Apart from the other operations so that only programs making temporary
// paths need the temporary folder.
#include <windows.h>

#include "KLFileSystem.h"
#include "KLFormat.h"
#include "KLPath.h"
#include "KLStringEdit.h"

KLString KLFileSystem::MakeUniqueFilePath(const KLString& name, const KLString& extension, KLString folder) {
    if (folder.IsEmpty()) KLGetTempFolder(folder);
    KLEnsureTrailingBackslash(folder);
    KLString path;
    KLString::Concat(path, folder, name);
    const KLFormatArg thread = KLFormatArg::MakeInt64(GetCurrentThreadId());
    const KLFormatArg* args[] = {&thread};
    KLFormatString(L" - %d", args, 1, path);
    if (!extension.IsEmpty()) {
        path.AppendChar(L'.');
        path.Append(extension);
    }
    // A folder under the name would make the caller's create fail.
    while (KLPathOccupied(path)) KLNextNumberedPath(path);
    return path;
}
