#pragma once
// The Windows.Graphics.Capture ABI that the capture backend calls, declared here because
// mingw-w64's headers do not carry it. Method order is the interfaces' vtable order: a
// wrong slot or IID fails only at run time, so change nothing here without checking it
// against the Windows SDK's generated headers.
#include <windows.h>

#include <d3d11.h>
#include <dxgi.h>
#include <inspectable.h>
#include <objidl.h>

#include <cstdint>

namespace rd::wgc {

struct SizeInt32 {
    INT32 Width;
    INT32 Height;
};

struct EventToken {
    INT64 value;
};

inline constexpr INT32 PIXEL_FORMAT_R8G8B8A8 = 28;  // DirectXPixelFormat::R8G8B8A8UIntNormalized

// {Data1, Data2, Data3, {Data4}} of each interface that is asked for by IID (QueryInterface,
// activation factories, CreateForMonitor) or answered by our delegates. The pool, frame and
// session interfaces are only ever reached through the calls that return them.
inline constexpr IID IID_IGraphicsCaptureItemInterop = {
    0x3628E81B, 0x3CAC, 0x4C60, {0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56}};
inline constexpr IID IID_IDirect3DDxgiInterfaceAccess = {
    0xA9B3D012, 0x3DF2, 0x4EE3, {0xB8, 0xD1, 0x86, 0x95, 0xF4, 0x57, 0xD3, 0xC1}};
inline constexpr IID IID_IGraphicsCaptureItem = {
    0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};
inline constexpr IID IID_IDirect3D11CaptureFramePoolStatics2 = {
    0x589B103F, 0x6BBC, 0x5DF5, {0xA9, 0x91, 0x02, 0xE2, 0x8B, 0x3B, 0x66, 0xD5}};
inline constexpr IID IID_IGraphicsCaptureSessionStatics = {
    0x2224A540, 0x5974, 0x49AA, {0xB2, 0x32, 0x08, 0x82, 0x53, 0x6F, 0x4C, 0xB5}};
inline constexpr IID IID_IApiInformationStatics = {
    0x997439FE, 0xF681, 0x4A11, {0xB4, 0x16, 0xC1, 0x3A, 0x47, 0xE8, 0xBA, 0x36}};
inline constexpr IID IID_IClosable = {
    0x30D5A829, 0x7FA4, 0x4026, {0x83, 0xBB, 0xD7, 0x5B, 0xAE, 0x4E, 0xA9, 0x9E}};
// TypedEventHandler<Direct3D11CaptureFramePool, IInspectable>
inline constexpr IID IID_FrameArrivedHandler = {
    0x51A947F7, 0x79CF, 0x5A3E, {0xA3, 0xA5, 0x12, 0x89, 0xCF, 0xA6, 0xDF, 0xE8}};
// TypedEventHandler<GraphicsCaptureItem, IInspectable>
inline constexpr IID IID_ItemClosedHandler = {
    0xE9C610C0, 0xA68C, 0x5BD9, {0x80, 0x21, 0x85, 0x89, 0x34, 0x6E, 0xEE, 0xE2}};
inline constexpr IID IID_AgileObject = {
    0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

struct IGraphicsCaptureItemInterop : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID iid, void** result) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID iid,
                                                       void** result) = 0;
};

struct IDirect3DDxgiInterfaceAccess : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetInterface(REFIID iid, void** result) = 0;
};

// TypedEventHandler<TSender, IInspectable>: both delegates have this shape.
struct ITypedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(IInspectable* sender, IInspectable* args) = 0;
};

struct IGraphicsCaptureItem : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_DisplayName(HSTRING* name) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_Size(SizeInt32* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_Closed(ITypedEventHandler* handler,
                                                 EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_Closed(EventToken token) = 0;
};

struct IGraphicsCaptureSession : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE StartCapture() = 0;
};

struct IDirect3D11CaptureFrame : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE get_Surface(IInspectable** surface) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_SystemRelativeTime(INT64* time) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_ContentSize(SizeInt32* size) = 0;
};

struct IDirect3D11CaptureFramePool : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Recreate(IInspectable* device, INT32 format, INT32 buffers,
                                               SizeInt32 size) = 0;
    virtual HRESULT STDMETHODCALLTYPE TryGetNextFrame(IDirect3D11CaptureFrame** frame) = 0;
    virtual HRESULT STDMETHODCALLTYPE add_FrameArrived(ITypedEventHandler* handler,
                                                       EventToken* token) = 0;
    virtual HRESULT STDMETHODCALLTYPE remove_FrameArrived(EventToken token) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateCaptureSession(IGraphicsCaptureItem* item,
                                                           IGraphicsCaptureSession** session) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_DispatcherQueue(IInspectable** queue) = 0;
};

struct IDirect3D11CaptureFramePoolStatics2 : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE CreateFreeThreaded(IInspectable* device, INT32 format,
                                                         INT32 buffers, SizeInt32 size,
                                                         IDirect3D11CaptureFramePool** pool) = 0;
};

struct IGraphicsCaptureSessionStatics : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE IsSupported(boolean* supported) = 0;  // one byte
};

struct IApiInformationStatics : IInspectable {
    // Slots 6 to 13, not called: IsTypePresent, IsMethodPresent, IsMethodPresentWithArity,
    // IsEventPresent, IsPropertyPresent, IsReadOnlyPropertyPresent,
    // IsWriteablePropertyPresent, IsEnumNamedValuePresent.
    virtual HRESULT STDMETHODCALLTYPE unused6() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused7() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused8() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused9() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused10() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused11() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused12() = 0;
    virtual HRESULT STDMETHODCALLTYPE unused13() = 0;
    virtual HRESULT STDMETHODCALLTYPE IsApiContractPresentByMajor(HSTRING contract, UINT16 major,
                                                                  boolean* present) = 0;
};

struct IClosable : IInspectable {
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// Functions loaded at run time (GetProcAddress), so that the program still starts on a
// Windows without WinRT, where only the GDI capture can run.
struct DispatcherQueueOptions {
    DWORD dwSize;
    INT32 threadType;     // DQTYPE_THREAD_CURRENT = 2
    INT32 apartmentType;  // DQTAT_COM_NONE = 0
};
inline constexpr INT32 DQTYPE_THREAD_CURRENT = 2;
inline constexpr INT32 DQTAT_COM_NONE = 0;

using CreateDispatcherQueueControllerFn = HRESULT(WINAPI*)(DispatcherQueueOptions,
                                                           IInspectable** controller);
using CoIncrementMTAUsageFn = HRESULT(WINAPI*)(void** cookie);
using RoInitializeFn = HRESULT(WINAPI*)(INT32 type);  // RO_INIT_MULTITHREADED = 1
using RoGetActivationFactoryFn = HRESULT(WINAPI*)(HSTRING class_id, REFIID iid, void** factory);
using WindowsCreateStringFn = HRESULT(WINAPI*)(const WCHAR* text, UINT32 length, HSTRING* out);
using WindowsDeleteStringFn = HRESULT(WINAPI*)(HSTRING text);
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice* device,
                                                                IInspectable** result);

}  // namespace rd::wgc
