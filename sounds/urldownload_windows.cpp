// The URL download over urlmon: the body goes to a temporary file beside the
// destination, renamed onto it after a complete transfer.
#include "urldownload.h"

#include "urldownload_windows_http.h"
#include "urldownload_windows_redirects.h"

#include <QDir>
#include <QString>
#include <QUrl>

#include <windows.h>

#include <shlwapi.h>

#include <string>

namespace {

// The destination's folder, where the temporary file goes so that the final
// rename stays on one volume.
std::wstring folderOf(const std::wstring &path)
{
    std::wstring folder = path;
    folder.resize(folder.size() + 1);
    PathRemoveFileSpecW(&folder[0]);
    folder.resize(wcslen(folder.c_str()));
    return folder.empty() ? std::wstring(L".") : folder;
}

} // namespace

// COM is initialised by each download on its own thread; nothing is
// process-wide.
void initUrlDownload() {}

int downloadUrlToFile(const char *url, const char *path)
{
    return downloadUrlToFile(url, path, defaultUrlDownloadLimits());
}

int downloadUrlToFile(const char *url, const char *path, const UrlDownloadLimits &limits)
{
    if (!url || !path || !*url || !*path)
        return UrlDownloadBadArgument;

    const std::wstring destination =
        QDir::toNativeSeparators(QString::fromUtf8(path)).toStdWString();
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return UrlDownloadFileError;
    // Made here, empty, so that a folder we cannot write to is found before
    // anything is fetched.
    wchar_t temporary[MAX_PATH];
    if (!GetTempFileNameW(folderOf(destination).c_str(), L"tmb", 0, temporary))
        return UrlDownloadFileError;
    const HANDLE file = CreateFileW(temporary, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DeleteFileW(temporary);
        return UrlDownloadFileError;
    }

    const QString source = QString::fromUtf8(url);
    int status = UrlDownloadUnsupportedProtocol;
    if (urlmondownload::isHttpScheme(QUrl(source).scheme())) {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        status = urlmondownload::followRedirects(source, file, limits);
        if (SUCCEEDED(com))
            CoUninitialize();
    }
    if (!CloseHandle(file) && status == UrlDownloadOk)
        status = UrlDownloadFileError;

    if (status == UrlDownloadOk && !MoveFileExW(temporary, destination.c_str(),
                                                MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        status = UrlDownloadFileError;
    if (status != UrlDownloadOk)
        DeleteFileW(temporary);
    return status;
}
