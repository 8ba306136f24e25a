/*
 * Looks up the system's render endpoints through one device enumerator and turns their ids and
 * names into UTF-8. open() creates the enumerator and registers a Listener with it; before that,
 * and after close(), every lookup comes back empty or null. list() and present() both walk
 * active(), while device() goes the other way, from an id back to its endpoint. The listener
 * shares only the changed flag and the wake event with the rest. initguid.h comes first so that
 * PKEY_Device_FriendlyName is defined here, not just declared.
 */
#include <initguid.h>

#include "endpoints.h"

#include <functiondiscoverykeys_devpkey.h>

namespace tambrel::audio {

using Microsoft::WRL::ComPtr;

std::string utf8(const wchar_t *text)
{
    if (!text || !*text)
        return {};
    // With length -1 the count includes the terminating null: "abc" gives 4, so the string gets 3
    // bytes. A count of 0 is a failure.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1)
        return {};
    std::string out(static_cast<size_t>(bytes - 1), '\0');
    // The terminator lands on the string's own null, just past its last byte.
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string &text)
{
    if (text.empty())
        return {};
    const int chars = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    if (chars <= 1)
        return {};
    std::wstring out(static_cast<size_t>(chars - 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), chars);
    return out;
}

// The service calls it on threads of its own; it only raises a flag.
class Endpoints::Listener final : public IMMNotificationClient
{
public:
    Listener(std::atomic<bool> &changed, HANDLE wake) : changed_(changed), wake_(wake) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void **out) override
    {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient *>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override
    {
        // The decrement's own result is kept: another thread may change the count meanwhile, and
        // after the delete the member is gone.
        const ULONG left = --references_;
        if (left == 0)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE OnDeviceStateChanged(LPCWSTR, DWORD) override { return changed(); }
    HRESULT STDMETHODCALLTYPE OnDeviceAdded(LPCWSTR) override { return changed(); }
    HRESULT STDMETHODCALLTYPE OnDeviceRemoved(LPCWSTR) override { return changed(); }
    HRESULT STDMETHODCALLTYPE OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override
    {
        // A change of default is reported for each role; only the one defaultId() and device() ask
        // for counts.
        return flow == eRender && role == eConsole ? changed() : S_OK;
    }
    HRESULT STDMETHODCALLTYPE OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override
    {
        return S_OK;
    }

private:
    HRESULT changed()
    {
        // Set before the event, so that a thread woken by it finds the flag up.
        changed_.store(true);
        SetEvent(wake_);
        return S_OK;
    }

    // Starts at one, the reference listener_ holds until close().
    std::atomic<ULONG> references_{1};
    std::atomic<bool> &changed_;
    HANDLE wake_;
};

bool Endpoints::open(HANDLE wake)
{
    // Needs COM initialised on this thread, and no listener left from an earlier open(), as
    // listener_ is overwritten.
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(&enumerator_)))) {
        enumerator_.Reset();
        return false;
    }
    listener_ = new Listener(changed_, wake);
    // A failed registration still leaves the lookups usable, so open() succeeds; the caller then
    // has to poll for changes.
    if (FAILED(enumerator_->RegisterEndpointNotificationCallback(listener_))) {
        listener_->Release();
        listener_ = nullptr;
    }
    return true;
}

void Endpoints::close()
{
    // Unregistered before the release: the service may call the listener until then.
    if (enumerator_ && listener_)
        enumerator_->UnregisterEndpointNotificationCallback(listener_);
    if (listener_)
        listener_->Release();
    listener_ = nullptr;
    enumerator_.Reset();
}

namespace {

std::string idOf(IMMDevice *device)
{
    LPWSTR id = nullptr;
    if (FAILED(device->GetId(&id)) || !id)
        return {};
    std::string out = utf8(id);
    // GetId() allocates the string and leaves the caller to free it.
    CoTaskMemFree(id);
    return out;
}

std::string friendlyName(IMMDevice *device)
{
    ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, &store)))
        return {};
    PROPVARIANT value;
    PropVariantInit(&value);
    std::string name;
    // A missing property can also succeed, with an empty value, hence the type check.
    if (SUCCEEDED(store->GetValue(PKEY_Device_FriendlyName, &value)) && value.vt == VT_LPWSTR)
        name = utf8(value.pwszVal);
    // Frees the string, so the name is converted first.
    PropVariantClear(&value);
    return name;
}

} // namespace

// Every active render endpoint, in the system's order.
std::vector<ComPtr<IMMDevice>> Endpoints::active() const
{
    std::vector<ComPtr<IMMDevice>> devices;
    ComPtr<IMMDeviceCollection> collection;
    UINT count = 0;
    if (!enumerator_ ||
        FAILED(enumerator_->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &collection)) ||
        FAILED(collection->GetCount(&count)))
        return devices;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        // An endpoint that can't be fetched is skipped, so the result may be shorter than count.
        if (SUCCEEDED(collection->Item(i, &device)))
            devices.push_back(std::move(device));
    }
    return devices;
}

std::vector<OutputDevice> Endpoints::list() const
{
    std::vector<OutputDevice> devices;
    for (const ComPtr<IMMDevice> &device : active()) {
        std::string id = idOf(device.Get());
        if (id.empty())
            continue;
        std::string name = friendlyName(device.Get());
        // An endpoint without a readable name is shown by its id.
        devices.push_back({name.empty() ? id : name, id});
    }
    return devices;
}

// Ids only: reading an endpoint's properties costs the service far more, and
// the routes need no names.
std::vector<std::string> Endpoints::present() const
{
    std::vector<std::string> ids;
    for (const ComPtr<IMMDevice> &device : active()) {
        std::string id = idOf(device.Get());
        if (!id.empty())
            ids.push_back(std::move(id));
    }
    return ids;
}

std::string Endpoints::defaultId() const
{
    ComPtr<IMMDevice> device;
    if (!enumerator_ || FAILED(enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device)))
        return {};
    return idOf(device.Get());
}

ComPtr<IMMDevice> Endpoints::device(const std::string &id) const
{
    ComPtr<IMMDevice> device;
    if (!enumerator_)
        return device;
    // The temporary wide string lives until the call has returned.
    const HRESULT result = id.empty()
                               ? enumerator_->GetDefaultAudioEndpoint(eRender, eConsole, &device)
                               : enumerator_->GetDevice(wide(id).c_str(), &device);
    if (FAILED(result))
        device.Reset();
    return device;
}

} // namespace tambrel::audio
