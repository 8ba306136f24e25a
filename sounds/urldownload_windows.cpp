// The URL download over urlmon: an asynchronous binding of the URL moniker to
// a stream, with a callback of our own that writes the body to the temporary
// file and holds the transfer to the limits. URLDownloadToFileW would do the
// binding for us, but Wine's reads a body without Content-Length in one go
// with no callback in between (a 1 MiB cap let 180 MB through in 36 s),
// writes every download into the browser's cache, and would have a stall
// ended by IBinding::Abort from another thread. Here every callback and every
// abort happen on the calling thread, which runs the binding's messages.
//
// Redirects are ours to follow, one binding a hop: Wine's wininet follows a
// redirect loop for ever in a thread of its own, long after the binding that
// asked for it has been aborted (1169 requests in 3 s).
#include "urldownload.h"

#include <QDir>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <windows.h>

#include <shlwapi.h>
#include <urlmon.h>
#include <wininet.h>

#include <chrono>
#include <deque>
#include <string>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

bool isHttpScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// A relative reference stays on the same scheme.
bool isHttpRedirect(const QString &location)
{
    const QString scheme = QUrl(location).scheme();
    return scheme.isEmpty() || isHttpScheme(scheme);
}

// What the final response said, from wininet's raw headers: the status line,
// then one "Name: value" a line.
struct Response
{
    bool hasFields = false;
    QString location;
    qint64 contentLength = -1;
    bool encoded = false;
};

Response parseResponse(const wchar_t *headers)
{
    Response response;
    if (!headers)
        return response;
    const QStringList lines = QString::fromWCharArray(headers).split(QStringLiteral("\r\n"));
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        response.hasFields = true;
        const QString name = lines[i].left(colon).trimmed().toLower();
        const QString value = lines[i].mid(colon + 1).trimmed();
        if (name == QLatin1String("location")) {
            response.location = value;
        } else if (name == QLatin1String("content-length")) {
            bool ok = false;
            const qint64 length = value.toLongLong(&ok);
            response.contentLength = ok && length >= 0 ? length : -1;
        } else if (name == QLatin1String("content-encoding")) {
            response.encoded = value.compare(QLatin1String("identity"), Qt::CaseInsensitive) != 0;
        }
    }
    return response;
}

// The binding callback of one download, which writes the body to `file`.
// urlmon may hold it past the end of the download, so it is reference
// counted and does nothing once finish() has been called.
class Transfer final : public IBindStatusCallback,
                       public IHttpNegotiate,
                       public IHttpSecurity,
                       public IAuthenticate,
                       public IBindCallbackRedirect
{
public:
    // redirectsLeft: how many more redirects urlmon may follow by itself
    // (negative: any number).
    Transfer(const UrlDownloadLimits &limits, long redirectsLeft, HANDLE file)
        : limits_(limits), redirectsLeft_(redirectsLeft), file_(file)
    {
        startPhase(Phase::Connecting);
    }

    Transfer(const Transfer &) = delete;
    Transfer &operator=(const Transfer &) = delete;

    // Runs the thread's messages, through which urlmon calls back, until the
    // binding has stopped; ends it when a limit runs out.
    void run()
    {
        Clock::time_point abortedAt;
        while (!stopped_) {
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
            MSG message;
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            if (stopped_)
                break;
            const Clock::time_point now = Clock::now();
            if (failure_ == UrlDownloadOk && !redirected_ && expired(now))
                fail(UrlDownloadTimedOut);
            if (failure_ == UrlDownloadOk && !redirected_)
                continue;
            if (!aborted_) {
                aborted_ = true;
                abortedAt = now;
                if (binding_)
                    binding_->Abort();
            }
            // An aborted binding reports its end at once; never wait for ever.
            if (now - abortedAt > seconds(5))
                break;
        }
    }

    // From now on every callback is ignored: the file is closed next.
    void finish()
    {
        finished_ = true;
        if (binding_) {
            binding_->Release();
            binding_ = nullptr;
        }
    }

    // Whether the binding ended on a redirect, to be followed with another.
    bool redirected() const { return failure_ == UrlDownloadOk && redirected_; }
    // Where to, as the server put it (relative, perhaps); empty when it did not say.
    QString redirectTarget() const { return redirectTarget_; }

    // The status of the download from what the callback saw and the result
    // of starting the binding, unless it was redirected.
    int outcome(HRESULT started) const
    {
        if (failure_ != UrlDownloadOk)
            return failure_;
        const HRESULT why = FAILED(started) ? started : stopResult_;
        if (FAILED(why)) {
            switch (why) {
            case INET_E_CONNECTION_TIMEOUT:
                return UrlDownloadTimedOut;
            case INET_E_CANNOT_CONNECT:
            case INET_E_RESOURCE_NOT_FOUND:
                return UrlDownloadConnectFailed;
            default:
                break;
            }
            // Wine reports a refused connection as a plain download failure;
            // a request was never sent then.
            return requests_ == 0 && why == INET_E_DOWNLOAD_FAILURE ? UrlDownloadConnectFailed
                                                                    : UrlDownloadTransferFailed;
        }
        if (!stopped_ || !responded_)
            return UrlDownloadTransferFailed;
        // wininet ends a body that stops short of its announced length as if
        // it were complete.
        if (response_.contentLength >= 0 && !response_.encoded &&
            received_ != response_.contentLength)
            return UrlDownloadTransferFailed;
        return UrlDownloadOk;
    }

    // IUnknown
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **object) override
    {
        if (!object)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IBindStatusCallback)
            *object = static_cast<IBindStatusCallback *>(this);
        else if (iid == IID_IHttpNegotiate)
            *object = static_cast<IHttpNegotiate *>(this);
        else if (iid == IID_IHttpSecurity)
            *object = static_cast<IHttpSecurity *>(this);
        else if (iid == IID_IWindowForBindingUI)
            *object = static_cast<IWindowForBindingUI *>(this);
        else if (iid == IID_IAuthenticate)
            *object = static_cast<IAuthenticate *>(this);
        else if (iid == IID_IBindCallbackRedirect)
            *object = static_cast<IBindCallbackRedirect *>(this);
        else
            *object = nullptr;
        if (!*object)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }

    // urlmon calls back on the thread that bound, so plain counting would
    // do; it costs nothing to be safe.
    ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&references_); }

    ULONG STDMETHODCALLTYPE Release() override
    {
        const ULONG left = InterlockedDecrement(&references_);
        if (left == 0)
            delete this;
        return left;
    }

    // IBindStatusCallback
    HRESULT STDMETHODCALLTYPE OnStartBinding(DWORD, IBinding *binding) override
    {
        if (finished_)
            return E_ABORT;
        if (binding)
            binding->AddRef();
        if (binding_)
            binding_->Release();
        binding_ = binding;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetPriority(LONG *) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE OnLowResource(DWORD) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE OnProgress(ULONG, ULONG, ULONG statusCode,
                                         LPCWSTR statusText) override
    {
        if (finished_)
            return E_ABORT;
        switch (statusCode) {
        case BINDSTATUS_CONNECTING:
            startPhase(Phase::Connecting);
            break;
        case BINDSTATUS_SENDINGREQUEST:
            ++requests_;
            startPhase(Phase::Transferring);
            break;
        case BINDSTATUS_REDIRECTING:
            ++redirects_;
            if (statusText && !isHttpRedirect(QString::fromWCharArray(statusText)))
                fail(UrlDownloadUnsupportedProtocol);
            else if (redirectsLeft_ >= 0 && redirects_ > redirectsLeft_)
                fail(UrlDownloadTooManyRedirects);
            break;
        default:
            break;
        }
        return failure_ == UrlDownloadOk && !redirected_ ? S_OK : E_ABORT;
    }

    HRESULT STDMETHODCALLTYPE OnStopBinding(HRESULT result, LPCWSTR) override
    {
        stopped_ = true;
        stopResult_ = result;
        if (binding_) {
            binding_->Release();
            binding_ = nullptr;
        }
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBindInfo(DWORD *flags, BINDINFO *info) override
    {
        if (!flags || !info)
            return E_INVALIDARG;
        // Pulled from the server as it arrives, past every cache, and never
        // a dialog.
        *flags = BINDF_ASYNCHRONOUS | BINDF_ASYNCSTORAGE | BINDF_PULLDATA | BINDF_GETNEWESTVERSION |
                 BINDF_NOWRITECACHE | BINDF_PRAGMA_NO_CACHE | BINDF_NO_UI | BINDF_SILENTOPERATION;
        const ULONG size = info->cbSize;
        ZeroMemory(info, size);
        info->cbSize = size;
        info->dwBindVerb = BINDVERB_GET;
        // Each redirect comes to Redirect() or, as the final response, to
        // OnResponse().
        info->dwOptions = BINDINFO_OPTIONS_DISABLEAUTOREDIRECTS;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OnDataAvailable(DWORD, DWORD, FORMATETC *, STGMEDIUM *medium) override
    {
        if (finished_)
            return E_ABORT;
        if (!medium || medium->tymed != TYMED_ISTREAM || !medium->pstm)
            return S_OK;
        char buffer[16384];
        HRESULT result = S_OK;
        // E_PENDING: the rest comes with a later call; S_FALSE: the end.
        while (result == S_OK && failure_ == UrlDownloadOk && !redirected_) {
            ULONG read = 0;
            result = medium->pstm->Read(buffer, sizeof buffer, &read);
            if (read > limits_.maxBytes - received_) {
                fail(UrlDownloadTooLarge);
            } else if (read > 0) {
                DWORD written = 0;
                if (!WriteFile(file_, buffer, read, &written, nullptr) || written != read)
                    fail(UrlDownloadFileError);
                received_ += read;
            }
        }
        return failure_ == UrlDownloadOk && !redirected_ ? S_OK : E_ABORT;
    }

    HRESULT STDMETHODCALLTYPE OnObjectAvailable(REFIID, IUnknown *) override { return S_OK; }

    // IHttpNegotiate
    HRESULT STDMETHODCALLTYPE BeginningTransaction(LPCWSTR, LPCWSTR, DWORD,
                                                   LPWSTR *additionalHeaders) override
    {
        if (additionalHeaders)
            *additionalHeaders = nullptr;
        return finished_ ? E_ABORT : S_OK;
    }

    HRESULT STDMETHODCALLTYPE OnResponse(DWORD status, LPCWSTR headers, LPCWSTR,
                                         LPWSTR *additionalHeaders) override
    {
        if (additionalHeaders)
            *additionalHeaders = nullptr;
        if (finished_)
            return E_ABORT;
        responded_ = true;
        response_ = parseResponse(headers);
        // wininet takes bytes that are not HTTP for an HTTP/0.9 answer and
        // makes up a bare status line for them; the libcurl layer refuses
        // HTTP/0.9, and a real server sends at least one header.
        if (!response_.hasFields)
            fail(UrlDownloadUnsupportedProtocol);
        // A redirect that urlmon does not hand to Redirect() comes here as
        // the final response; 304 only makes sense for a cached copy.
        else if (status >= 300 && status <= 399 && status != 304 && !response_.location.isEmpty())
            redirectTo(response_.location.toStdWString().c_str());
        else if (status < 200 || status > 299)
            fail(UrlDownloadHttpError);
        else if (response_.contentLength > limits_.maxBytes)
            fail(UrlDownloadTooLarge);
        return failure_ == UrlDownloadOk && !redirected_ ? S_OK : E_ABORT;
    }

    // IBindCallbackRedirect: every redirect ends the binding.
    HRESULT STDMETHODCALLTYPE Redirect(LPCWSTR url, VARIANT_BOOL *cancel) override
    {
        if (cancel)
            *cancel = VARIANT_TRUE;
        if (!finished_)
            redirectTo(url);
        return S_OK;
    }

    // IWindowForBindingUI and IHttpSecurity: no window to show anything in.
    HRESULT STDMETHODCALLTYPE GetWindow(REFGUID, HWND *window) override
    {
        if (window)
            *window = nullptr;
        return E_NOTIMPL;
    }

    // Certificates are checked, as libcurl does, and a redirect between http
    // and https is followed, as libcurl does; nobody is asked.
    HRESULT STDMETHODCALLTYPE OnSecurityProblem(DWORD problem) override
    {
        if (problem == ERROR_INTERNET_HTTP_TO_HTTPS_ON_REDIR ||
            problem == ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR)
            return S_OK;
        return E_ABORT;
    }

    // IAuthenticate: no credentials, and no dialog to ask for them.
    HRESULT STDMETHODCALLTYPE Authenticate(HWND *window, LPWSTR *user, LPWSTR *password) override
    {
        if (window)
            *window = nullptr;
        if (user)
            *user = nullptr;
        if (password)
            *password = nullptr;
        return E_ACCESSDENIED;
    }

private:
    enum class Phase
    {
        Connecting,
        Transferring
    };

    ~Transfer() = default;

    void fail(int status)
    {
        if (failure_ == UrlDownloadOk)
            failure_ = status;
    }

    void redirectTo(const wchar_t *url)
    {
        redirected_ = true;
        redirectTarget_ = url ? QString::fromWCharArray(url) : QString();
    }

    void startPhase(Phase phase)
    {
        phase_ = phase;
        phaseStart_ = Clock::now();
        samples_.assign(1, {phaseStart_, received_});
    }

    // Whether the connect time-out or the stall limit has run out.
    bool expired(Clock::time_point now)
    {
        if (phase_ == Phase::Connecting) {
            // As with libcurl, 0 stands for its default of 300 s.
            const long connectMs = limits_.connectTimeoutMs > 0 ? limits_.connectTimeoutMs : 300000;
            return now - phaseStart_ >= milliseconds(connectMs);
        }
        if (limits_.lowSpeedSeconds <= 0 || limits_.lowSpeedBytesPerSecond <= 0)
            return false;
        // The average over the last lowSpeedSeconds, once there have been as many.
        const auto window = seconds(limits_.lowSpeedSeconds);
        samples_.emplace_back(now, received_);
        while (samples_.size() > 1 && samples_[1].first <= now - window)
            samples_.pop_front();
        return samples_.front().first <= now - window &&
               received_ - samples_.front().second <
                   qint64(limits_.lowSpeedBytesPerSecond) * limits_.lowSpeedSeconds;
    }

    LONG references_ = 1;
    const UrlDownloadLimits limits_;
    const long redirectsLeft_;
    const HANDLE file_;
    IBinding *binding_ = nullptr;
    bool finished_ = false;
    bool stopped_ = false;
    bool aborted_ = false;
    int failure_ = UrlDownloadOk;
    HRESULT stopResult_ = S_OK;
    long requests_ = 0;
    long redirects_ = 0;
    bool redirected_ = false;
    QString redirectTarget_;
    bool responded_ = false;
    Response response_;
    qint64 received_ = 0;
    Phase phase_ = Phase::Connecting;
    Clock::time_point phaseStart_;
    // (when, bytes so far) over the stall limit's window.
    std::deque<std::pair<Clock::time_point, qint64>> samples_;
};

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

// One binding of url to a stream, run to its end, the body going to file.
struct Hop
{
    int status = UrlDownloadTransferFailed;
    bool redirected = false;
    QString target;
};

Hop bind(const QString &url, HANDLE file, const UrlDownloadLimits &limits, long redirectsLeft)
{
    Hop hop;
    IMoniker *moniker = nullptr;
    if (FAILED(CreateURLMonikerEx(nullptr, url.toStdWString().c_str(), &moniker, URL_MK_UNIFORM)))
        return hop;
    auto *callback = new Transfer(limits, redirectsLeft, file);
    IBindCtx *context = nullptr;
    HRESULT started = CreateAsyncBindCtx(0, callback, nullptr, &context);
    if (SUCCEEDED(started)) {
        IStream *stream = nullptr;
        started = moniker->BindToStorage(context, nullptr, IID_IStream,
                                         reinterpret_cast<void **>(&stream));
        if (stream)
            stream->Release();
        if (SUCCEEDED(started))
            callback->run();
        RevokeBindStatusCallback(context, callback);
        context->Release();
    }
    moniker->Release();
    hop.redirected = callback->redirected();
    hop.target = callback->redirectTarget();
    hop.status = callback->outcome(started);
    callback->finish();
    callback->Release();
    return hop;
}

// Follows url's redirects, each hop a binding of its own, the last hop's
// body going to file; the status.
int transfer(const QString &url, HANDLE file, const UrlDownloadLimits &limits)
{
    QString current = url;
    for (long hops = 0;; ++hops) {
        const long redirectsLeft = limits.maxRedirects < 0 ? -1 : limits.maxRedirects - hops;
        // A body that came with a redirect is not the resource.
        SetFilePointer(file, 0, nullptr, FILE_BEGIN);
        if (!SetEndOfFile(file))
            return UrlDownloadFileError;
        const Hop hop = bind(current, file, limits, redirectsLeft);
        if (!hop.redirected)
            return hop.status;
        // As libcurl: a redirect without a Location is the final answer.
        if (hop.target.isEmpty())
            return UrlDownloadHttpError;
        if (redirectsLeft == 0)
            return UrlDownloadTooManyRedirects;
        const QUrl next = QUrl(current).resolved(QUrl(hop.target));
        if (!isHttpScheme(next.scheme()))
            return UrlDownloadUnsupportedProtocol;
        current = next.toString(QUrl::FullyEncoded);
    }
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
    if (isHttpScheme(QUrl(source).scheme())) {
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        status = transfer(source, file, limits);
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
