// The system's render endpoints, as the backend names them: each by its id,
// shown by its friendly name in UTF-8. A notification client wakes the
// backend when an endpoint comes, goes or becomes the default.
#pragma once

#include "engine/backend.h"

#include <windows.h>

#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <string>
#include <vector>

namespace tambrel::audio {

// Lives on the backend's audio thread, in its multithreaded apartment.
class Endpoints
{
public:
    // Makes the enumerator and registers for its notifications, which set
    // changed() and signal `wake`. False when the audio service cannot be had.
    bool open(HANDLE wake);
    void close();
    bool isOpen() const { return enumerator_ != nullptr; }

    // Every active render endpoint, `driver` holding its id.
    std::vector<OutputDevice> list() const;
    // The ids of the active render endpoints, without their names.
    std::vector<std::string> present() const;
    // The default render endpoint's id; empty when there is none.
    std::string defaultId() const;
    // The endpoint of id `id`, or the default for an empty id.
    Microsoft::WRL::ComPtr<IMMDevice> device(const std::string &id) const;

    // Something changed since the last call.
    bool takeChanged() { return changed_.exchange(false); }

private:
    class Listener;

    std::vector<Microsoft::WRL::ComPtr<IMMDevice>> active() const;

    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> enumerator_;
    Listener *listener_ = nullptr;
    std::atomic<bool> changed_{false}; // set on the service's threads
};

std::string utf8(const wchar_t *text);
std::wstring wide(const std::string &text);

} // namespace tambrel::audio
