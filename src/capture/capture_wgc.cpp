// Windows.Graphics.Capture backend: one continuous capture of the monitor that holds
// (0, 0), on Direct3D 11, with a free-threaded frame pool of one buffer. Frames are copied
// through a CPU-readable staging texture and handed to WgcFrameHandler.
#include <atomic>
#include <cwchar>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "capture/wgc_abi.h"
#include "capture/wgc_logic.h"
#include "capture/windows_backends.h"

namespace rd {

namespace {

using namespace wgc;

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

Error hr_error(const std::string& what, HRESULT hr) {
    return Error{ErrorKind::Os, what + " failed", static_cast<std::int32_t>(hr)};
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

    template <class F>
    static Status load(F& fn, const wchar_t* dll, const char* name) {
        HMODULE module = LoadLibraryW(dll);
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

// A delegate object for an event source. Delegates handed to a free-threaded frame pool
// are called on any thread, so they declare themselves agile.
class Delegate final : public ITypedEventHandler {
public:
    template <class F>
    Delegate(const IID& iid, F&& on_invoke) : iid_(iid), on_invoke_(std::forward<F>(on_invoke)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, __uuidof(IUnknown)) || IsEqualIID(iid, IID_AgileObject) ||
            IsEqualIID(iid, iid_)) {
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
    HRESULT STDMETHODCALLTYPE Invoke(IInspectable*, IInspectable*) override {
        on_invoke_();
        return S_OK;
    }

private:
    IID iid_;
    std::function<void()> on_invoke_;
    std::atomic<ULONG> refs_{1};
};

// The platform steps of one frame arrival.
class D3dFrameSteps final : public capture::FrameSteps {
public:
    D3dFrameSteps(IDirect3D11CaptureFramePool* pool, IInspectable* winrt_device,
                  ID3D11Device* device, ID3D11DeviceContext* context, DWORD thread_id)
        : pool_(pool),
          winrt_device_(winrt_device),
          device_(device),
          context_(context),
          thread_id_(thread_id) {}
    ~D3dFrameSteps() override { finish_frame(); }

    Result<std::optional<capture::PoolSize>> next_frame() override {
        finish_frame();
        HRESULT hr = pool_->TryGetNextFrame(frame_.put());
        if (FAILED(hr)) return fail(hr_error("TryGetNextFrame", hr));
        if (!frame_) return std::optional<capture::PoolSize>{};
        SizeInt32 size{};
        if (FAILED(hr = frame_->get_ContentSize(&size))) return fail(hr_error("ContentSize", hr));
        Com<IInspectable> surface;
        if (FAILED(hr = frame_->get_Surface(surface.put()))) return fail(hr_error("Surface", hr));
        Com<IDirect3DDxgiInterfaceAccess> access;
        hr = surface->QueryInterface(IID_IDirect3DDxgiInterfaceAccess, access.put_void());
        if (FAILED(hr)) return fail(hr_error("IDirect3DDxgiInterfaceAccess", hr));
        hr = access->GetInterface(__uuidof(ID3D11Texture2D), texture_.put_void());
        if (FAILED(hr)) return fail(hr_error("GetInterface(ID3D11Texture2D)", hr));
        return std::optional<capture::PoolSize>{capture::PoolSize{size.Width, size.Height}};
    }

    Status recreate_pool(capture::PoolSize size) override {
        HRESULT hr = pool_->Recreate(winrt_device_, PIXEL_FORMAT_R8G8B8A8, 1,
                                     SizeInt32{size.width, size.height});
        if (FAILED(hr)) return fail(hr_error("Direct3D11CaptureFramePool.Recreate", hr));
        return {};
    }

    Result<FrameView> map_frame() override {
        D3D11_TEXTURE2D_DESC frame_desc{};
        texture_->GetDesc(&frame_desc);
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
        desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE;
        desc.MiscFlags = 0;
        HRESULT hr = device_->CreateTexture2D(&desc, nullptr, staging_.put());
        if (FAILED(hr)) return fail(hr_error("ID3D11Device::CreateTexture2D (staging)", hr));
        context_->CopyResource(staging_.get(), texture_.get());
        D3D11_MAPPED_SUBRESOURCE mapped{};
        hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ_WRITE, 0, &mapped);
        if (FAILED(hr)) return fail(hr_error("ID3D11DeviceContext::Map", hr));
        mapped_ = true;
        return FrameView{static_cast<const std::uint8_t*>(mapped.pData), mapped.RowPitch,
                         desc.Width, desc.Height};
    }

    void finish_frame() override {
        if (mapped_) context_->Unmap(staging_.get(), 0);
        mapped_ = false;
        staging_.reset();
        texture_.reset();
        frame_.reset();
    }

    void post_quit() override { PostThreadMessageW(thread_id_, WM_QUIT, 0, 0); }

private:
    IDirect3D11CaptureFramePool* pool_;
    IInspectable* winrt_device_;
    ID3D11Device* device_;
    ID3D11DeviceContext* context_;
    DWORD thread_id_;
    Com<IDirect3D11CaptureFrame> frame_;
    Com<ID3D11Texture2D> texture_;
    Com<ID3D11Texture2D> staging_;
    bool mapped_ = false;
};

class WgcCapture final : public CaptureHandle {
public:
    WgcCapture(HMONITOR monitor, std::shared_ptr<LatestFrame> latest)
        : monitor_(monitor), latest_(std::move(latest)) {}

    ~WgcCapture() override {
        if (thread_.joinable()) {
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
        Resources r;
        if (Status s = set_up(r); !s) {
            started.set_value(std::move(s));
            return;
        }
        started.set_value({});
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        // WM_QUIT: stop taking frames, wait for a frame still being handled, then take the
        // capture apart.
        r.pool->remove_FrameArrived(r.frame_token);
        r.item->remove_Closed(r.closed_token);
        {
            D3dFrameSteps steps(r.pool.get(), r.winrt_device.get(), r.device.get(), r.context.get(),
                                thread_id_.load());
            frames_->on_closed(steps);
        }
        Com<IClosable> closable;
        if (SUCCEEDED(r.session->QueryInterface(IID_IClosable, closable.put_void())))
            closable->Close();
        if (SUCCEEDED(r.pool->QueryInterface(IID_IClosable, closable.put_void())))
            closable->Close();
    }

    struct Resources {
        Com<IInspectable> dispatcher;
        Com<ID3D11Device> device;
        Com<ID3D11DeviceContext> context;
        Com<IInspectable> winrt_device;
        Com<IGraphicsCaptureItem> item;
        Com<IDirect3D11CaptureFramePool> pool;
        Com<IGraphicsCaptureSession> session;
        EventToken frame_token{}, closed_token{};
    };

    Status set_up(Resources& r) {
        WinRt rt;
        if (auto s = rt.load_all(); !s) return s;

        void* mta_cookie = nullptr;  // the apartment is kept for the life of the process
        HRESULT hr = rt.co_increment_mta_usage(&mta_cookie);
        if (FAILED(hr)) return fail(hr_error("CoIncrementMTAUsage", hr));
        hr = rt.ro_initialize(1 /* RO_INIT_MULTITHREADED */);
        if (FAILED(hr)) return fail(hr_error("RoInitialize", hr));

        DispatcherQueueOptions options{sizeof(DispatcherQueueOptions), DQTYPE_THREAD_CURRENT,
                                       DQTAT_COM_NONE};
        hr = rt.create_dispatcher_queue_controller(options, r.dispatcher.put());
        if (FAILED(hr)) return fail(hr_error("CreateDispatcherQueueController", hr));
        thread_id_.store(GetCurrentThreadId());
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // make the message queue

        const D3D_FEATURE_LEVEL levels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                            D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                            D3D_FEATURE_LEVEL_9_3,  D3D_FEATURE_LEVEL_9_2,
                                            D3D_FEATURE_LEVEL_9_1};
        D3D_FEATURE_LEVEL level{};
        hr = D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr,
                               D3D11_CREATE_DEVICE_BGRA_SUPPORT, levels, ARRAYSIZE(levels),
                               D3D11_SDK_VERSION, r.device.put(), &level, r.context.put());
        if (FAILED(hr)) return fail(hr_error("D3D11CreateDevice", hr));
        if (level < D3D_FEATURE_LEVEL_11_0) {
            return fail(ErrorKind::Other,
                        "the Direct3D 11 device is below feature level 11_0, which screen "
                        "capture needs");
        }

        Com<IGraphicsCaptureItemInterop> interop;
        if (auto s = rt.factory(L"Windows.Graphics.Capture.GraphicsCaptureItem",
                                IID_IGraphicsCaptureItemInterop, interop);
            !s)
            return s;
        hr = interop->CreateForMonitor(monitor_, IID_IGraphicsCaptureItem, r.item.put_void());
        if (FAILED(hr)) return fail(hr_error("IGraphicsCaptureItemInterop::CreateForMonitor", hr));

        if (auto s = require_support(rt); !s) return s;

        Com<IDXGIDevice> dxgi;
        hr = r.device->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void());
        if (FAILED(hr)) return fail(hr_error("ID3D11Device::QueryInterface(IDXGIDevice)", hr));
        hr = rt.create_d3d_device_from_dxgi(dxgi.get(), r.winrt_device.put());
        if (FAILED(hr)) return fail(hr_error("CreateDirect3D11DeviceFromDXGIDevice", hr));

        SizeInt32 size{};
        if (FAILED(hr = r.item->get_Size(&size)))
            return fail(hr_error("GraphicsCaptureItem.Size", hr));
        Com<IDirect3D11CaptureFramePoolStatics2> pools;
        if (auto s = rt.factory(L"Windows.Graphics.Capture.Direct3D11CaptureFramePool",
                                IID_IDirect3D11CaptureFramePoolStatics2, pools);
            !s)
            return s;
        hr = pools->CreateFreeThreaded(r.winrt_device.get(), PIXEL_FORMAT_R8G8B8A8, 1, size,
                                       r.pool.put());
        if (FAILED(hr)) return fail(hr_error("Direct3D11CaptureFramePool.CreateFreeThreaded", hr));
        hr = r.pool->CreateCaptureSession(r.item.get(), r.session.put());
        if (FAILED(hr)) return fail(hr_error("CreateCaptureSession", hr));

        frames_ = std::make_unique<capture::WgcFrameHandler>(
            latest_, capture::PoolSize{size.Width, size.Height});
        IDirect3D11CaptureFramePool* pool = r.pool.get();
        IInspectable* winrt_device = r.winrt_device.get();
        ID3D11Device* device = r.device.get();
        ID3D11DeviceContext* context = r.context.get();
        const DWORD thread_id = thread_id_.load();
        // The objects the delegates use live in `r` until the message loop has ended and
        // the delegates are unregistered.
        auto* on_frame = new Delegate(IID_FrameArrivedHandler, [=, this] {
            D3dFrameSteps steps(pool, winrt_device, device, context, thread_id);
            frames_->on_frame_arrived(steps);
        });
        hr = r.pool->add_FrameArrived(on_frame, &r.frame_token);
        on_frame->Release();
        if (FAILED(hr)) return fail(hr_error("add_FrameArrived", hr));
        auto* on_closed = new Delegate(IID_ItemClosedHandler, [=, this] {
            D3dFrameSteps steps(pool, winrt_device, device, context, thread_id);
            frames_->on_closed(steps);
        });
        hr = r.item->add_Closed(on_closed, &r.closed_token);
        on_closed->Release();
        if (FAILED(hr)) return fail(hr_error("add_Closed", hr));

        hr = r.session->StartCapture();
        if (FAILED(hr)) return fail(hr_error("GraphicsCaptureSession.StartCapture", hr));
        return {};
    }

    static Status require_support(const WinRt& rt) {
        const auto unsupported = [] {
            return fail(
                ErrorKind::Other,
                "this Windows does not support Windows.Graphics.Capture; try --capture gdi");
        };
        Com<IApiInformationStatics> api;
        if (auto s = rt.factory(L"Windows.Foundation.Metadata.ApiInformation",
                                IID_IApiInformationStatics, api);
            !s)
            return s;
        const wchar_t* contract = L"Windows.Foundation.UniversalApiContract";
        HSTRING name = nullptr;
        HRESULT hr =
            rt.windows_create_string(contract, static_cast<UINT32>(wcslen(contract)), &name);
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

    HMONITOR monitor_;
    std::shared_ptr<LatestFrame> latest_;
    std::unique_ptr<capture::WgcFrameHandler> frames_;
    std::atomic<DWORD> thread_id_{0};
    std::thread thread_;
};

}  // namespace

Result<CaptureStart> start_wgc_capture() {
    auto latest = std::make_shared<LatestFrame>();
    HMONITOR monitor = MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTONULL);
    if (!monitor) {
        return fail(ErrorKind::Other, "no monitor contains the desktop point (0, 0)");
    }
    auto capture = std::make_unique<WgcCapture>(monitor, latest);
    if (auto s = capture->start(); !s) return fail(s.error());
    return CaptureStart{std::move(capture), std::move(latest)};
}

}  // namespace rd
