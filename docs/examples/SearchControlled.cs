// Searches the host controls, from C# through P/Invoke (.NET or Mono).
//   SearchControlled [INTERFACE [REQUEST]]
// INTERFACE limits every search to one interface ("" or none: all of them);
// REQUEST is the address list of the blocking search at the end ("" or none:
// a broadcast).
using System;
using System.Runtime.InteropServices;
using System.Threading;

static class SearchControlled
{
    const string Library = "Vestra_kit";

    [StructLayout(LayoutKind.Sequential)]
    struct VestraDevice { public uint Size; public IntPtr Description; public IntPtr Ip; }

    [StructLayout(LayoutKind.Sequential)]
    struct VestraSearchEnd { public uint Size; public int Reason; public int Code; public IntPtr Text; public uint Delivered; }

    [StructLayout(LayoutKind.Sequential)]
    struct SearchResult { public int Code; public IntPtr Data; }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void DeviceCallback(IntPtr context, IntPtr device);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void EndCallback(IntPtr context, IntPtr end);

    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr vestraVersion();
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern void setTraceOutput(int mode);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern IntPtr vestraSearchNew([MarshalAs(UnmanagedType.LPUTF8Str)] string iplist);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vestraSearchSetTimeout(IntPtr search, uint milliseconds);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vestraSearchSetRepeats(IntPtr search, uint queries, uint spacingMilliseconds);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vestraSearchSetInterface(IntPtr search, [MarshalAs(UnmanagedType.LPUTF8Str)] string nameOrAddress);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vestraSearchSetCallbacks(IntPtr search, DeviceCallback onDevice, EndCallback onEnd, IntPtr context);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vestraSearchStart(IntPtr search);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern SearchResult vestraSearchRun(IntPtr search);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern int vestraSearchCancel(IntPtr search);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern void vestraSearchFree(IntPtr search);
    [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
    static extern void releaseSearchResult(IntPtr data);

    static readonly string[] Reasons =
        { "unknown", "timed out", "all answered", "cancelled", "shut down", "request error", "no socket" };

    static string ReasonName(int reason) => reason > 0 && reason < Reasons.Length ? Reasons[reason] : Reasons[0];

    // One search's own state; the context pointer is a GCHandle to it.
    sealed class Found
    {
        public string Label;
        public IntPtr Search;
        public int StopAfter;  // cancel once this many devices came; 0: never
        public int Count;
        public readonly ManualResetEventSlim Ended = new ManualResetEventSlim();
    }

    // The library calls these as long as a search runs: static fields keep the
    // delegates from being collected.
    static readonly DeviceCallback OnDevice = DeviceCame;
    static readonly EndCallback OnEnd = SearchEnded;

    static string Text(IntPtr utf8) => Marshal.PtrToStringUTF8(utf8);

    // On a library thread. The texts are lent: Text copies them.
    static void DeviceCame(IntPtr context, IntPtr devicePointer)
    {
        var found = (Found)GCHandle.FromIntPtr(context).Target;
        var device = Marshal.PtrToStructure<VestraDevice>(devicePointer);
        Console.WriteLine($"{found.Label}: {Text(device.Ip)} {Text(device.Description)}");
        if (++found.Count == found.StopAfter)
            vestraSearchCancel(found.Search);  // returns at once; the end follows when this returns
    }

    // Once per started search, after its last DeviceCame.
    static void SearchEnded(IntPtr context, IntPtr endPointer)
    {
        var found = (Found)GCHandle.FromIntPtr(context).Target;
        var end = Marshal.PtrToStructure<VestraSearchEnd>(endPointer);
        string line = $"{found.Label}: ended, {ReasonName(end.Reason)}, delivered {end.Delivered}";
        if (end.Code != 0)
            line += $": {Text(end.Text)} (code {end.Code})";
        Console.WriteLine(line);
        found.Ended.Set();
    }

    // A broadcast search until timeoutMs, or until stopAfter devices answered.
    static void SearchAndWait(string label, string interfaceName, uint timeoutMs, int stopAfter = 0)
    {
        var found = new Found { Label = label, StopAfter = stopAfter, Search = vestraSearchNew("") };
        GCHandle context = GCHandle.Alloc(found);
        try
        {
            vestraSearchSetTimeout(found.Search, timeoutMs);
            vestraSearchSetRepeats(found.Search, 5, 250);  // a poor Wi-Fi: ask five times, 250 ms apart
            vestraSearchSetInterface(found.Search, interfaceName);
            vestraSearchSetCallbacks(found.Search, OnDevice, OnEnd, GCHandle.ToIntPtr(context));
            vestraSearchStart(found.Search);  // an error reaches SearchEnded too
            found.Ended.Wait();
        }
        finally
        {
            vestraSearchFree(found.Search);  // cancels a search still running; its end has come when this returns
            context.Free();
        }
    }

    // The blocking form: returns the array, like searchDevice, when the search ends.
    static void RunSearch(string request, string interfaceName)
    {
        IntPtr search = vestraSearchNew(request);
        vestraSearchSetTimeout(search, 1000);
        vestraSearchSetInterface(search, interfaceName);
        SearchResult result = vestraSearchRun(search);
        vestraSearchFree(search);
        Console.WriteLine($"run: code {result.Code} {Text(result.Data)}");
        releaseSearchResult(result.Data);
    }

    static void Main(string[] args)
    {
        string interfaceName = args.Length > 0 ? args[0] : "";
        setTraceOutput(0);
        Console.WriteLine($"library {Text(vestraVersion())}");
        SearchAndWait("all", interfaceName, 1500);
        SearchAndWait("first", interfaceName, 10000, stopAfter: 1);
        RunSearch(args.Length > 1 ? args[1] : "", interfaceName);
    }
}
