// The peer of Tambrel's click to sound under Wine: one button in a bare
// Win32 window that plays a 16-bit PCM WAV file (the command line) through
// one event-driven shared-mode WASAPI stream on the default endpoint, opened
// at the start in the file's own format (the system converts it) with a
// 10 ms buffer and kept running on silence. A click restarts the sound.
#include <windows.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <shellapi.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

constexpr REFERENCE_TIME kBufferDuration = 10 * 10000;
constexpr int kButtonId = 1;

struct Sound
{
    WAVEFORMATEX format = {};
    std::vector<BYTE> data;
};

uint32_t readU32(const std::vector<char> &bytes, size_t at)
{
    uint32_t value = 0;
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// The "fmt " and "data" chunks of a PCM WAV file; false for anything else.
bool loadWav(const wchar_t *path, Sound &sound)
{
    std::ifstream file(path, std::ios::binary);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(file),
                                  std::istreambuf_iterator<char>()};
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
        std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const uint32_t size = readU32(bytes, at + 4);
        const size_t body = at + 8;
        if (body + size > bytes.size())
            return false;
        if (std::memcmp(bytes.data() + at, "fmt ", 4) == 0 && size >= 16) {
            std::memcpy(&sound.format, bytes.data() + body, 16);
            haveFormat = sound.format.wFormatTag == WAVE_FORMAT_PCM;
        } else if (std::memcmp(bytes.data() + at, "data", 4) == 0) {
            sound.data.assign(bytes.begin() + body, bytes.begin() + body + size);
        }
        at = body + size + (size & 1);
    }
    sound.format.cbSize = 0;
    return haveFormat && !sound.data.empty();
}

struct Player
{
    Sound sound;
    std::atomic<bool> restart{false};
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    HANDLE event = nullptr;
    UINT32 bufferFrames = 0;
};

bool open(Player &player)
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    player.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    BYTE *data = nullptr;
    // The whole buffer in silence before the start, as the documented
    // rendering example does.
    return player.event &&
           SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      IID_PPV_ARGS(&enumerator))) &&
           SUCCEEDED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) &&
           SUCCEEDED(
               device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &player.client)) &&
           SUCCEEDED(player.client->Initialize(
               AUDCLNT_SHAREMODE_SHARED,
               AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                   AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
               kBufferDuration, 0, &player.sound.format, nullptr)) &&
           SUCCEEDED(player.client->SetEventHandle(player.event)) &&
           SUCCEEDED(player.client->GetBufferSize(&player.bufferFrames)) &&
           SUCCEEDED(player.client->GetService(IID_PPV_ARGS(&player.render))) &&
           SUCCEEDED(player.render->GetBuffer(player.bufferFrames, &data)) &&
           SUCCEEDED(
               player.render->ReleaseBuffer(player.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT)) &&
           SUCCEEDED(player.client->Start());
}

// Fills whatever room the buffer has at each event: the sound from where it
// is, silence after it.
void serve(Player *player)
{
    DWORD task = 0;
    AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
    const size_t frameBytes = player->sound.format.nBlockAlign;
    const size_t end = player->sound.data.size();
    size_t at = end;
    for (;;) {
        WaitForSingleObject(player->event, INFINITE);
        if (player->restart.exchange(false))
            at = 0;
        UINT32 padding = 0;
        if (FAILED(player->client->GetCurrentPadding(&padding)) || padding >= player->bufferFrames)
            continue;
        const UINT32 frames = player->bufferFrames - padding;
        BYTE *data = nullptr;
        if (FAILED(player->render->GetBuffer(frames, &data)))
            continue;
        const size_t wanted = frames * frameBytes;
        const size_t taken = std::min(wanted, end - at);
        std::memcpy(data, player->sound.data.data() + at, taken);
        std::memset(data + taken, 0, wanted - taken);
        at += taken;
        player->render->ReleaseBuffer(frames, taken == 0 ? AUDCLNT_BUFFERFLAGS_SILENT : 0);
    }
}

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto *player = reinterpret_cast<Player *>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_COMMAND:
        if (LOWORD(wParam) == kButtonId && HIWORD(wParam) == BN_CLICKED && player)
            player->restart = true;
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

} // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show)
{
    int argc = 0;
    wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Never freed: the audio thread uses it until the process ends.
    auto *player = new Player;
    if (argc < 2 || !loadWav(argv[1], player->sound) || !open(*player))
        return 1;
    std::thread(serve, player).detach();

    WNDCLASSW windowClass = {};
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = L"click_plain";
    RegisterClassW(&windowClass);
    // A fixed size: a caption and a close box, no sizing border.
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
    RECT frame = {0, 0, 200, 100};
    AdjustWindowRect(&frame, style, FALSE);
    HWND window = CreateWindowW(L"click_plain", L"click_plain", style, CW_USEDEFAULT, CW_USEDEFAULT,
                                frame.right - frame.left, frame.bottom - frame.top, nullptr,
                                nullptr, instance, nullptr);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(player));
    CreateWindowW(L"BUTTON", L"Play", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 0, 0, 200, 100, window,
                  reinterpret_cast<HMENU>(kButtonId), instance, nullptr);
    ShowWindow(window, show);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}
