// A C# host on Mono, with P/Invoke as the host guide shows. "return" starts an
// asynchronous broadcast search and returns from Main while replies still
// arrive; "shutdown" does the same but calls searchDeviceShutdown first. Either
// way the process must end by itself, promptly. "waiting" returns from Main
// while the first callback waits for the main thread, as a callback that calls
// Control.Invoke does.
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
    static bool waiting;
    static readonly ManualResetEvent callbackWaits = new ManualResetEvent(false);
    static readonly ManualResetEvent neverAnswered = new ManualResetEvent(false);
    static readonly ToolkitCallback onReply = (code, data) =>
    {
        Interlocked.Increment(ref replies);
        if (waiting && !callbackWaits.WaitOne(0))
        {
            callbackWaits.Set();
            neverAnswered.WaitOne();
        }
    };

    static int Main(string[] args)
    {
        waiting = args.Length > 0 && args[0] == "waiting";
        searchDeviceAsync("", onReply);
        for (int waited = 0; Volatile.Read(ref replies) == 0 && waited < 5000; waited += 10)
            Thread.Sleep(10);
        if (Volatile.Read(ref replies) == 0)
        {
            Console.Error.WriteLine("no reply arrived");
            return 3;
        }
        if (waiting && !callbackWaits.WaitOne(5000))
        {
            Console.Error.WriteLine("no callback waited");
            return 3;
        }
        if (args.Length > 0 && args[0] == "shutdown")
            searchDeviceShutdown();
        Console.WriteLine("host done after {0} replies", Volatile.Read(ref replies));
        return 0;
    }
}
