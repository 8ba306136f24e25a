// One binding over urlmon: an asynchronous binding of the URL moniker to a
// stream, with a callback of our own that writes the body to the file and
// holds the transfer to the limits. URLDownloadToFileW would do the binding
// for us, but Wine's reads a body without Content-Length in one go with no
// callback in between (a 1 MiB cap let 180 MB through in 36 s), writes every
// download into the browser's cache, and would have a stall ended by
// IBinding::Abort from another thread. Here every callback and every abort
// happen on the calling thread, which runs the binding's messages.
#include "urldownload_windows_binding.h"

#include "urldownload_windows_http.h"
#include "urldownload_windows_timeouts.h"

#include <urlmon.h>
#include <wininet.h>

namespace urlmondownload {

namespace {

using Clock = TransferTimeouts::Clock;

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
        : limits_(limits), redirectsLeft_(redirectsLeft), file_(file), timeouts_(limits)
    {}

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
            if (failure_ == UrlDownloadOk && !redirected_ && timeouts_.expired(now, received_))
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
            if (now - abortedAt > std::chrono::seconds(5))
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
            timeouts_.connecting(received_);
            break;
        case BINDSTATUS_SENDINGREQUEST:
            ++requests_;
            timeouts_.transferring(received_);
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
    TransferTimeouts timeouts_;
};

} // namespace

Hop bindHop(const QString &url, HANDLE file, const UrlDownloadLimits &limits, long redirectsLeft)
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

} // namespace urlmondownload
