// Windows.Graphics.Capture backend: a capture of the monitor that holds (0, 0), on
// Direct3D 11, with a free-threaded frame pool of one buffer. Frames are copied through a
// CPU-readable staging texture (one per size) and handed to WgcFrameHandler, which lets them
// go unread while nobody watches; within a second of the last watcher leaving the capture
// is taken apart, and made again for the next one. When the capture ends (the
// item closes, the device is lost), CaptureRecovery makes a new one: a new device, item,
// pool and session, of whatever monitor holds (0, 0) by then.
#include <atomic>
#include <cwchar>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "capture/recovery.h"
#include "capture/wgc_abi.h"
#include "capture/wgc_logic.h"
#include "capture/windows_backends.h"
#include "platform/win_error.h"

namespace rd {

namespace {

using namespace wgc;

// Posted to the capture thread when a watcher comes to a paused capture.
constexpr UINT RESUME_MESSAGE = WM_APP + 1;
// How often an open capture looks whether anybody still watches.
constexpr UINT IDLE_CHECK_MS = 1000;

// Owns one COM reference.
template <class T>
class Com {
public:
    Com() = default;
    ~Com() { reset(); }
    Com(const Com&) = delete;
    Com& operator=(const Com&) = delete;
    Com(Com&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Com& operator=(Com&& o) noexcept {
        if (this != &o) {
            reset();
            p_ = std::exchange(o.p_, nullptr);
        }
        return *this;
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T** put() {
        reset();
        return &p_;
    }
    void** put_void() { return reinterpret_cast<void**>(put()); }
    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }

private:
    T* p_ = nullptr;
};

Error hr_error(const char* what, HRESULT hr) {
    return windows_call_error(what, static_cast<std::int32_t>(hr));
}

// The WinRT entry points, loaded at run time.
struct WinRt {
    CoIncrementMTAUsageFn co_increment_mta_usage = nullptr;
    RoInitializeFn ro_initialize = nullptr;
    RoGetActivationFactoryFn ro_get_activation_factory = nullptr;
    WindowsCreateStringFn windows_create_string = nullptr;
    WindowsDeleteStringFn windows_delete_string = nullptr;
    CreateDispatcherQueueControllerFn create_dispatcher_queue_controller = nullptr;
    CreateDirect3D11DeviceFromDXGIDeviceFn create_d3d_device_from_dxgi = nullptr;
    PFN_D3D11_CREATE_DEVICE d3d11_create_device = nullptr;

    // Only from the system folder: a DLL of the same name beside the program, or in the
    // current folder, is never loaded in its place.
    template <class F>
    static Status load(F& fn, const wchar_t* dll, const char* name) {
        HMODULE module = LoadLibraryExW(dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        FARPROC proc = module ? GetProcAddress(module, name) : nullptr;
        if (!proc) {
            return fail(ErrorKind::Other,
                        std::string("Windows.Graphics.Capture is not available on this system (") +
                            name + " is missing); try --capture gdi");
        }
        fn = reinterpret_cast<F>(reinterpret_cast<void*>(proc));
        return {};
    }

    Status load_all() {
        if (auto s = load(co_increment_mta_usage, L"ole32.dll", "CoIncrementMTAUsage"); !s)
            return s;
        if (auto s = load(ro_initialize, L"combase.dll", "RoInitialize"); !s) return s;
        if (auto s = load(ro_get_activation_factory, L"combase.dll", "RoGetActivationFactory"); !s)
            return s;
        if (auto s = load(windows_create_string, L"combase.dll", "WindowsCreateString"); !s)
            return s;
        if (auto s = load(windows_delete_string, L"combase.dll", "WindowsDeleteString"); !s)
            return s;
        if (auto s = load(create_dispatcher_queue_controller, L"CoreMessaging.dll",
                          "CreateDispatcherQueueController");
            !s)
            return s;
        if (auto s = load(d3d11_create_device, L"d3d11.dll", "D3D11CreateDevice"); !s) return s;
        return load(create_d3d_device_from_dxgi, L"d3d11.dll",
                    "CreateDirect3D11DeviceFromDXGIDevice");
    }

    template <class T>
    Status factory(const wchar_t* class_id, REFIID iid, Com<T>& out) const {
        HSTRING name = nullptr;
        HRESULT hr = windows_create_string(class_id, static_cast<UINT32>(wcslen(class_id)), &name);
        if (FAILED(hr)) return fail(hr_error("WindowsCreateString", hr));
        hr = ro_get_activation_factory(name, iid, out.put_void());
        windows_delete_string(name);
        if (FAILED(hr)) return fail(hr_error("RoGetActivationFactory", hr));
        return {};
    }
};

// What one capture's delegates share with the capture thread. Reference-counted: a delegate
// that the platform calls while the capture is being taken apart, or after the host's main
// has returned, still holds everything it touches.
struct WgcState {
    WgcState(std::shared_ptr<LatestFrame> latest, capture::PoolSize size, DWORD thread)
        : frames(std::move(latest), size), thread_id(thread) {}
    Com<ID3D11Device> device;
    Com<ID3D11DeviceContext> context;
    Com<IInspectable> winrt_device;
    Com<IDirect3D11CaptureFramePool> pool;
    // The CPU-readable copy of the frames, kept while their size stays; used by one frame at
    // a time (the handler serialises them).
    Com<ID3D11Texture2D> staging;
    D3D11_TEXTURE2D_DESC staging_desc{};
    capture::WgcFrameHandler frames;
    DWORD thread_id;
};

// The platform steps of one frame arrival.
class D3dFrameSteps final : public capture::FrameSteps {
public:
    explicit D3dFrameSteps(WgcState& state) : s_(state) {}
    ~D3dFrameSteps() override { finish_frame(); }

    Result<std::optional<capture::PoolSize>> next_frame() override {
        finish_frame();
        HRESULT hr = s_.pool->TryGetNextFrame(frame_.put());
        if (FAILED(hr)) return fail(hr_error("Direct3D11CaptureFramePool.TryGetNextFrame", hr));
        if (!frame_) return std::optional<capture::PoolSize>{};
        SizeInt32 size{};
        if (FAILED(hr = frame_->get_ContentSize(&size)))
            return fail(hr_error("Direct3D11CaptureFrame.ContentSize", hr));
        Com<IInspectable> surface;
        if (FAILED(hr = frame_->get_Surface(surface.put())))
            return fail(hr_error("Direct3D11CaptureFrame.Surface", hr));
        Com<IDirect3DDxgiInterfaceAccess> access;
        hr = surface->QueryInterface(IID_IDirect3DDxgiInterfaceAccess, access.put_void());
        if (FAILED(hr)) return fail(hr_error("QueryInterface(IDirect3DDxgiInterfaceAccess)", hr));
        hr = access->GetInterface(__uuidof(ID3D11Texture2D), texture_.put_void());
        if (FAILED(hr)) return fail(hr_error("GetInterface(ID3D11Texture2D)", hr));
        return std::optional<capture::PoolSize>{capture::PoolSize{size.Width, size.Height}};
    }

    Status recreate_pool(capture::PoolSize size) override {
        HRESULT hr = s_.pool->Recreate(s_.winrt_device.get(), PIXEL_FORMAT_R8G8B8A8, 1,
                                       SizeInt32{size.width, size.height});
        if (FAILED(hr)) return fail(hr_error("Direct3D11CaptureFramePool.Recreate", hr));
        return {};
    }

    // A lost device (driver update, GPU reset) fails here with DXGI_ERROR_DEVICE_REMOVED and
    // ends the capture; the recovery makes a new device.
    Result<FrameView> map_frame() override {
        D3D11_TEXTURE2D_DESC frame_desc{};
        texture_->GetDesc(&frame_desc);
        if (!s_.staging || s_.staging_desc.Width != frame_desc.Width ||
            s_.staging_desc.Height != frame_desc.Height) {
            s_.staging.reset();
            D3D11_TEXTURE2D_DESC desc{};
            desc.Width = frame_desc.Width;
            desc.Height = frame_desc.Height;
            desc.MipLevels = 1;
            desc.ArraySize = 1;
            desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
            desc.SampleDesc.Count = 1;
            desc.SampleDesc.Quality = 0;
            desc.Usage = D3D11_USAGE_STAGING;
            desc.BindFlags = 0;
            // Read only: a texture the CPU may write is copied back to the GPU at each unmap.
            desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
            desc.MiscFlags = 0;
            HRESULT hr = s_.device->CreateTexture2D(&desc, nullptr, s_.staging.put());
            if (FAILED(hr)) return fail(hr_error("ID3D11Device::CreateTexture2D (staging)", hr));
            s_.staging_desc = desc;
        }
        s_.context->CopyResource(s_.staging.get(), texture_.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        HRESULT hr = s_.context->Map(s_.staging.get(), 0, D3D11_MAP_READ, 0, &mapped);
        if (FAILED(hr)) return fail(hr_error("ID3D11DeviceContext::Map", hr));
        mapped_ = true;
        return FrameView{static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch,
                         s_.staging_desc.Width, s_.staging_desc.Height};
    }

    void finish_frame() override {
        if (mapped_) s_.context->Unmap(s_.staging.get(), 0);
        mapped_ = false;
        texture_.reset();
        frame_.reset();
    }

    void post_quit() override { PostThreadMessageW(s_.thread_id, WM_QUIT, 0, 0); }

private:
    WgcState& s_;
    Com<IDirect3D11CaptureFrame> frame_;
    Com<ID3D11Texture2D> texture_;
    bool mapped_ = false;
};

// The delegate of one event, holding its capture's state. Delegates handed to a
// free-threaded frame pool are called on any thread, so they declare themselves agile.
class Delegate final : public ITypedEventHandler {
public:
    enum class Event { FrameArrived, Closed };
    Delegate(Event event, std::shared_ptr<WgcState> state)
        : event_(event), state_(std::move(state)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        const IID& own =
            event_ == Event::FrameArrived ? IID_FrameArrivedHandler : IID_ItemClosedHandler;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, IID_AgileObject) ||
            IsEqualIID(iid, own)) {
            *out = static_cast<ITypedEventHandler*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    // The platform's thread pool calls this: nothing may unwind out of it. The handler
    // catches what its steps throw and ends the capture with it; this is the last guard.
    HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) noexcept override {
        try {
            D3dFrameSteps steps(*state_);
            if (event_ == Event::FrameArrived) {
                state_->frames.on_frame_arrived(steps);
            } else {
                state_->frames.on_closed(steps);
            }
            return S_OK;
        } catch (...) {
            return E_FAIL;
        }
    }

private:
    Event event_;
    std::shared_ptr<WgcState> state_;
    std::atomic<ULONG> refs_{1};
};

// The per-thread set-up that every capture on the capture thread shares: the loaded entry
// points, the multi-threaded apartment, and the dispatcher queue with its message queue.
Status set_up_thread(WinRt& rt, Com<IInspectable>& dispatcher) {
    if (auto s = rt.load_all(); !s) return s;
    void* mta_cookie = nullptr;  // the apartment is kept for the life of the process
    HRESULT hr = rt.co_increment_mta_usage(&mta_cookie);
    if (FAILED(hr)) return fail(hr_error("CoIncrementMTAUsage", hr));
    hr = rt.ro_initialize(1 /* RO_INIT_MULTITHREADED */);
    if (FAILED(hr)) return fail(hr_error("RoInitialize", hr));
    DispatcherQueueOptions options{sizeof(DispatcherQueueOptions), DQTYPE_THREAD_CURRENT,
                                   DQTAT_COM_NONE};
    hr = rt.create_dispatcher_queue_controller(options, dispatcher.put());
    if (FAILED(hr)) return fail(hr_error("CreateDispatcherQueueController", hr));
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // make the message queue
    return {};
}

Status require_support(const WinRt& rt) {
    const auto unsupported = [] {
        return fail(ErrorKind::Other,
                    "this Windows does not support Windows.Graphics.Capture; try --capture gdi");
    };
    Com<IApiInformationStatics> api;
    if (auto s = rt.factory(L"Windows.Foundation.Metadata.ApiInformation",
                            IID_IApiInformationStatics, api);
        !s)
        return s;
    const wchar_t* contract = L"Windows.Foundation.UniversalApiContract";
    HSTRING name = nullptr;
    HRESULT hr = rt.windows_create_string(contract, static_cast<UINT32>(wcslen(contract)), &name);
    if (FAILED(hr)) return fail(hr_error("WindowsCreateString", hr));
    boolean present = 0;
    hr = api->IsApiContractPresentByMajor(name, 8, &present);
    rt.windows_delete_string(name);
    if (FAILED(hr)) return fail(hr_error("ApiInformation.IsApiContractPresentByMajor", hr));
    if (!present) return unsupported();

    Com<IGraphicsCaptureSessionStatics> sessions;
    if (auto s = rt.factory(L"Windows.Graphics.Capture.GraphicsCaptureSession",
                            IID_IGraphicsCaptureSessionStatics, sessions);
        !s)
        return s;
    boolean supported = 0;
    hr = sessions->IsSupported(&supported);
    if (FAILED(hr)) return fail(hr_error("GraphicsCaptureSession.IsSupported", hr));
    if (!supported) return unsupported();
    return {};
}

// One capture at a time, made by open and taken apart at the end of run; all on the
// capture thread.
class WgcSource final : public capture::CaptureSource {
public:
    WgcSource(const WinRt& rt, std::shared_ptr<LatestFrame> latest,
              const capture::CaptureRecovery& recovery, std::atomic<bool>& idle)
        : rt_(rt), latest_(std::move(latest)), recovery_(recovery), idle_(idle) {}
    ~WgcSource() override { take_apart(); }

    Status open() override {
        Parts p;
        if (auto s = create_device(p); !s) return s;
        if (auto s = create_item(p); !s) return s;
        if (auto s = create_pool(p); !s) return s;
        parts_ = std::move(p);
        if (auto s = subscribe(); !s) {
            take_apart();
            return s;
        }
        if (HRESULT hr = parts_.session->StartCapture(); FAILED(hr)) {
            take_apart();
            return fail(hr_error("GraphicsCaptureSession.StartCapture", hr));
        }
        return {};
    }

    // The message loop runs until WM_QUIT: posted once by the frame handler when the
    // capture ends, or by the handle's destructor for a stop. Once nobody watches, the
    // capture is taken apart (no frames, and no capture border on the screen) until somebody
    // does; it is then made again, and its first frame shows the screen as it is.
    capture::SourceEnd run() override {
        const UINT_PTR idle_check = SetTimer(nullptr, 0, IDLE_CHECK_MS, nullptr);
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            if (msg.hwnd == nullptr && msg.message == RESUME_MESSAGE && still_paused()) {
                // A still screen delivers no frame: a capture made again starts with one.
                if (idle_check) KillTimer(nullptr, idle_check);
                take_apart();
                return {capture::SourceEnd::Why::Resized, {}};
            }
            if (msg.hwnd == nullptr && msg.message == WM_TIMER && msg.wParam == idle_check &&
                go_idle()) {
                KillTimer(nullptr, idle_check);
                take_apart();
                wait_while_unwatched(*latest_, [this] { return recovery_.stop_requested(); });
                idle_.store(false);
                if (recovery_.stop_requested()) return {};
                return {capture::SourceEnd::Why::Resized, {}};
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (idle_check) KillTimer(nullptr, idle_check);
        std::optional<Error> error = parts_.state ? parts_.state->frames.error() : std::nullopt;
        take_apart();
        if (recovery_.stop_requested()) return {};
        return {capture::SourceEnd::Why::Lost,
                error.value_or(Error{ErrorKind::Other, "the capture ended", 0})};
    }

private:
    bool still_paused() const {
        std::lock_guard lock(latest_->mutex);
        return latest_->paused;
    }

    // With nobody watching, once the first frame is out (start-up waits for it): marks the
    // capture paused and idle, and says to take it apart.
    bool go_idle() {
        std::lock_guard lock(latest_->mutex);
        if (latest_->watchers != 0 || latest_->sequence == 0) return false;
        latest_->paused = true;
        idle_.store(true);
        return true;
    }

    struct Parts {
        Com<ID3D11Device> device;
        Com<ID3D11DeviceContext> context;
        Com<IInspectable> winrt_device;
        Com<IGraphicsCaptureItem> item;
        Com<IDirect3D11CaptureFramePool> pool;
        Com<IGraphicsCaptureSession> session;
        SizeInt32 size{};
        std::shared_ptr<WgcState> state;
        EventToken frame_token{}, closed_token{};
        bool frame_subscribed = false, closed_subscribed = false;
    };

    // The Direct3D 11 device and its WinRT wrapper.
    Status create_device(Parts& p) const {
        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                            D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                            D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                            D3D_FEATURE_LEVEL_9_1};
        D3D_FEATURE_LEVEL level{};
        HRESULT hr = rt_.d3d11_create_device(
            nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels,
            ARRAYSIZE(levels), D3D11_SDK_VERSION, p.device.put(), &level, p.context.put());
        if (FAILED(hr)) return fail(hr_error("D3D11CreateDevice", hr));
        if (level < D3D_FEATURE_LEVEL_11_0) {
            return fail(ErrorKind::Other,
                        "the Direct3D 11 device is below feature level 11_0, which screen "
                        "capture needs");
        }
        return {};
    }

    // The capture item of the monitor that holds (0, 0) now, and the check that this
    // Windows can capture it.
    Status create_item(Parts& p) const {
        HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
        if (!monitor) return fail(ErrorKind::Other, "no monitor contains the desktop point (0, 0)");
        Com<IGraphicsCaptureItemInterop> interop;
        if (auto s = rt_.factory(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                 IID_IGraphicsCaptureItemInterop, interop);
            !s)
            return s;
        HRESULT hr =
            interop->CreateForMonitor(monitor, IID_IGraphicsCaptureItem, p.item.put_void());
        if (FAILED(hr)) return fail(hr_error("IGraphicsCaptureItemInterop::CreateForMonitor", hr));
        if (auto s = require_support(rt_); !s) return s;
        if (FAILED(hr = p.item->get_Size(&p.size)))
            return fail(hr_error("GraphicsCaptureItem.Size", hr));
        return {};
    }

    // The free-threaded frame pool of one buffer at the item's size, and its session.
    Status create_pool(Parts& p) const {
        Com<IDXGIDevice> dxgi;
        HRESULT hr = p.device->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void());
        if (FAILED(hr)) return fail(hr_error("ID3D11Device::QueryInterface(IDXGIDevice)", hr));
        hr = rt_.create_d3d_device_from_dxgi(dxgi.get(), p.winrt_device.put());
        if (FAILED(hr)) return fail(hr_error("CreateDirect3D11DeviceFromDXGIDevice", hr));
        Com<IDirect3D11CaptureFramePoolStatics2> pools;
        if (auto s = rt_.factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                                 IID_IDirect3D11CaptureFramePoolStatics2, pools);
            !s)
            return s;
        hr = pools->CreateFreeThreaded(p.winrt_device.get(), PIXEL_FORMAT_R8G8B8A8, 1, p.size,
                                       p.pool.put());
        if (FAILED(hr)) return fail(hr_error("Direct3D11CaptureFramePool.CreateFreeThreaded", hr));
        hr = p.pool->CreateCaptureSession(p.item.get(), p.session.put());
        if (FAILED(hr)) return fail(hr_error("CreateCaptureSession", hr));
        return {};
    }

    // The state the delegates share, and the two delegates registered with it.
    Status subscribe() {
        Parts& p = parts_;
        p.state = std::make_shared<WgcState>(
            latest_, capture::PoolSize{p.size.Width, p.size.Height}, GetCurrentThreadId());
        p.state->device = std::move(p.device);
        p.state->context = std::move(p.context);
        p.state->winrt_device = std::move(p.winrt_device);
        p.state->pool = std::move(p.pool);
        auto* on_frame = new Delegate(Delegate::Event::FrameArrived, p.state);
        HRESULT hr = p.state->pool->add_FrameArrived(on_frame, &p.frame_token);
        on_frame->Release();
        if (FAILED(hr)) return fail(hr_error("Direct3D11CaptureFramePool.add_FrameArrived", hr));
        p.frame_subscribed = true;
        auto* on_closed = new Delegate(Delegate::Event::Closed, p.state);
        hr = p.item->add_Closed(on_closed, &p.closed_token);
        on_closed->Release();
        if (FAILED(hr)) return fail(hr_error("GraphicsCaptureItem.add_Closed", hr));
        p.closed_subscribed = true;
        return {};
    }

    // Stops taking frames, waits for a frame still being handled, closes the session and the
    // pool. A delegate the platform still holds keeps its state, not this object's.
    void take_apart() {
        Parts& p = parts_;
        if (p.state) {
            if (p.frame_subscribed) p.state->pool->remove_FrameArrived(p.frame_token);
            if (p.closed_subscribed) p.item->remove_Closed(p.closed_token);
            p.state->frames.shut_down();
        }
        Com<IClosable> closable;
        if (p.session && SUCCEEDED(p.session->QueryInterface(IID_IClosable, closable.put_void())))
            closable->Close();
        IDirect3D11CaptureFramePool* pool = p.state ? p.state->pool.get() : p.pool.get();
        if (pool && SUCCEEDED(pool->QueryInterface(IID_IClosable, closable.put_void())))
            closable->Close();
        parts_ = Parts{};
    }

    const WinRt& rt_;
    std::shared_ptr<LatestFrame> latest_;
    const capture::CaptureRecovery& recovery_;
    std::atomic<bool>& idle_;  // taken apart for want of watchers; the wait itself wakes
    Parts parts_;
};

class WgcCapture final : public CaptureHandle {
public:
    explicit WgcCapture(std::shared_ptr<LatestFrame> latest) : latest_(std::move(latest)) {}

    ~WgcCapture() override {
        {
            std::lock_guard lock(latest_->mutex);
            latest_->wake = nullptr;
        }
        if (thread_.joinable()) {
            recovery_.request_stop();
            notify_frame_waiters(*latest_);  // a capture idle for want of watchers
            PostThreadMessageW(thread_id_.load(), WM_QUIT, 0, 0);
            thread_.join();
        }
    }

    Status start() {
        std::promise<Status> started;
        auto report = started.get_future();
        thread_ = std::thread([this, &started] { run(started); });
        Status s = report.get();
        if (!s) thread_.join();  // the thread ended after reporting
        return s;
    }

private:
    void run(std::promise<Status>& started) {
        WinRt rt;
        Com<IInspectable> dispatcher;
        Status s = set_up_thread(rt, dispatcher);
        thread_id_.store(GetCurrentThreadId());
        {
            // The first watcher of a paused capture asks this thread for a fresh frame.
            std::lock_guard lock(latest_->mutex);
            latest_->wake = [this] {
                if (!idle_.load()) PostThreadMessageW(thread_id_.load(), RESUME_MESSAGE, 0, 0);
            };
        }
        WgcSource source(rt, latest_, recovery_, idle_);
        if (s) s = source.open();
        const bool ok = s.has_value();
        started.set_value(std::move(s));
        if (ok) recovery_.run(source);
        std::lock_guard lock(latest_->mutex);
        latest_->wake = nullptr;  // no capture thread left to wake
    }

    std::shared_ptr<LatestFrame> latest_;
    capture::CaptureRecovery recovery_;
    std::atomic<DWORD> thread_id_{0};
    std::atomic<bool> idle_{false};
    std::thread thread_;
};

}  // namespace

Result<CaptureStart> start_wgc_capture() {
    auto latest = std::make_shared<LatestFrame>();
    auto capture = std::make_unique<WgcCapture>(latest);
    if (auto s = capture->start(); !s) return fail(s.error());
    return CaptureStart{std::move(capture), std::move(latest)};
}

}  // namespace rd
