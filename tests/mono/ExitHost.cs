// A C# host on Mono, with P/Invoke as the host guide shows. "return" starts an
// asynchronous broadcast search and returns from Main while replies still
// arrive; "shutdown" does the same but calls searchDeviceShutdown first. Either
// way the process must end by itself, promptly.
using System;
using System.Runtime.InteropServices;
using System.Threading;

static class ExitHost
{
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    delegate void ToolkitCallback(ushort code, IntPtr data);

    [DllImport("Vestra_kit", CallingConvention = CallingConvention.Cdecl)]
    static extern void searchDeviceAsync([MarshalAs(UnmanagedType.LPStr)] string data, ToolkitCallback callBack);

    [DllImport("Vestra_kit", CallingConvention = CallingConvention.Cdecl)]
    static extern void searchDeviceShutdown();

    static int replies;
    static readonly ToolkitCallback onReply = (code, data) => Interlocked.Increment(ref replies);

    static int Main(string[] args)
    {
        searchDeviceAsync("", onReply);
        for (int waited = 0; Volatile.Read(ref replies) == 0 && waited < 5000; waited += 10)
            Thread.Sleep(10);
        if (Volatile.Read(ref replies) == 0)
        {
            Console.Error.WriteLine("no reply arrived");
            return 3;
        }
        if (args.Length > 0 && args[0] == "shutdown")
            searchDeviceShutdown();
        Console.WriteLine("host done after {0} replies", Volatile.Read(ref replies));
        return 0;
    }
}
