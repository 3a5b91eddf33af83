// Vestra_kit for C#: searches for devices as objects, over the library's C API
// (the vestraSearch functions of <Vestra_kit/exports.h>). One file: add it to
// your project. Builds with Mono's mcs and with .NET (C# 7, no other package).
//
//     using (var search = new VestraKit.VestraSearch())      // a broadcast
//     {
//         search.Timeout = 3000;
//         foreach (VestraKit.Device device in search.Run())
//             Console.WriteLine($"{device.Ip} {device.Description}");
//     }
//
// The library is loaded at the first use of VestraSearch, from
//   - the file the environment variable VESTRA_KIT_LIBRARY names, if set;
//   - Windows: Vestra_kit.dll beside the program, then where Windows looks for DLLs;
//   - Linux: libVestra_kit.so.1 (the runtime package alone has it), then
//     libVestra_kit.so, where the system's loader looks (LD_LIBRARY_PATH too).
// It is opened by name at run time rather than through [DllImport], whose
// lookup knows only the unversioned name on Linux.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Threading;

namespace VestraKit
{
    // How a search ended.
    public enum SearchEndReason
    {
        TimedOut = 1,      // its time-out passed
        AllAnswered = 2,   // a search by address: every address answered
        Cancelled = 3,     // Cancel or Dispose
        ShutDown = 4,      // the library's searchDeviceShutdown
        RequestError = 5,  // the address list or the interface was wrong; nothing was sent
        NoSocket = 6       // no socket could be opened; nothing was sent
    }

    // Where the library writes its trace lines, one per datagram sent or received.
    public enum TraceOutput
    {
        Off = 0,
        StandardOutput = 1,  // the default
        StandardError = 2
    }

    // One device's answer.
    public sealed class Device
    {
        // The address the reply came from, dotted decimal.
        public string Ip { get; }
        // The device's JSON object with "ip" added, or the reply's body unchanged
        // when it is not a JSON object.
        public string Description { get; }

        public Device(string ip, string description)
        {
            Ip = ip;
            Description = description;
        }

        // The description's members, for hosts without a JSON library: a text
        // member's value is the text itself, any other value its JSON text (e.g.
        // "42", "true", "{\"a\":1}"). Empty when the description is no JSON object.
        public IReadOnlyDictionary<string, string> Members
        {
            get
            {
                if (members == null)
                    members = JsonObjectReader.Members(Description);
                return members;
            }
        }

        IReadOnlyDictionary<string, string> members;

        public override string ToString() => $"{Ip} {Description}";
    }

    // Reads the members of one JSON object; anything that is no JSON object gives
    // no member at all.
    static class JsonObjectReader
    {
        internal static IReadOnlyDictionary<string, string> Members(string json)
        {
            var members = new Dictionary<string, string>();
            if (json == null)
                return members;
            try
            {
                int at = SkipSpace(json, 0);
                Expect(json, at++, '{');
                at = SkipSpace(json, at);
                if (json[at] == '}')
                    return End(json, at, members);
                while (true)
                {
                    Expect(json, at, '"');
                    string name = ReadText(json, ref at);
                    at = SkipSpace(json, at);
                    Expect(json, at, ':');
                    at = SkipSpace(json, at + 1);
                    int start = at;
                    at = SkipValue(json, at);
                    members[name] = json[start] == '"' ? ReadText(json, ref start) : json.Substring(start, at - start);
                    at = SkipSpace(json, at);
                    if (json[at] == '}')
                        return End(json, at, members);
                    Expect(json, at, ',');
                    at = SkipSpace(json, at + 1);
                }
            }
            catch (Exception error) when (error is FormatException || error is IndexOutOfRangeException ||
                                          error is ArgumentOutOfRangeException)
            {
                return new Dictionary<string, string>();
            }
        }

        static IReadOnlyDictionary<string, string> End(string json, int closing, Dictionary<string, string> members)
        {
            if (SkipSpace(json, closing + 1) != json.Length)
                throw new FormatException("text after the object");
            return members;
        }

        static void Expect(string json, int at, char expected)
        {
            if (json[at] != expected)
                throw new FormatException($"'{expected}' expected at {at}");
        }

        static int SkipSpace(string json, int at)
        {
            while (at < json.Length && (json[at] == ' ' || json[at] == '\t' || json[at] == '\n' || json[at] == '\r'))
                ++at;
            return at;
        }

        // The text starting with the quote at 'at'; 'at' moves past its closing quote.
        static string ReadText(string json, ref int at)
        {
            var text = new StringBuilder();
            for (++at; json[at] != '"'; ++at)
            {
                char c = json[at];
                if (c < ' ')
                    throw new FormatException("control character in a text");
                if (c != '\\')
                {
                    text.Append(c);
                    continue;
                }
                char escaped = json[++at];
                switch (escaped)
                {
                    case '"': case '\\': case '/': text.Append(escaped); break;
                    case 'b': text.Append('\b'); break;
                    case 'f': text.Append('\f'); break;
                    case 'n': text.Append('\n'); break;
                    case 'r': text.Append('\r'); break;
                    case 't': text.Append('\t'); break;
                    case 'u':
                        text.Append((char)Convert.ToUInt16(json.Substring(at + 1, 4), 16));
                        at += 4;
                        break;
                    default: throw new FormatException($"unknown escape \\{escaped}");
                }
            }
            ++at;
            return text.ToString();
        }

        // Past the value starting at 'at': a text, a nested object or array, or a
        // number or literal (not checked further).
        static int SkipValue(string json, int at)
        {
            if (json[at] == '"')
            {
                ReadText(json, ref at);
                return at;
            }
            if (json[at] != '{' && json[at] != '[')
            {
                int start = at;
                while (at < json.Length && ",}] \t\n\r".IndexOf(json[at]) < 0)
                    ++at;
                if (at == start)
                    throw new FormatException($"value expected at {at}");
                return at;
            }
            var closers = new Stack<char>();
            do
            {
                char c = json[at];
                if (c == '"')
                {
                    ReadText(json, ref at);
                    continue;
                }
                if (c == '{' || c == '[')
                    closers.Push(c == '{' ? '}' : ']');
                else if (c == '}' || c == ']')
                    Expect(json, at, closers.Pop());
                ++at;
            } while (closers.Count > 0);
            return at;
        }
    }

    // How a search ended, once per started search.
    public sealed class SearchEnd
    {
        public SearchEndReason Reason { get; }
        // 0, or the library's error code (TK_ERR_ in commondefine.h).
        public int Code { get; }
        // "" or the error's text, e.g. "Unknown interface: eth7".
        public string Text { get; }
        // The number of devices reported.
        public int Delivered { get; }

        public SearchEnd(SearchEndReason reason, int code, string text, int delivered)
        {
            Reason = reason;
            Code = code;
            Text = text;
            Delivered = delivered;
        }

        public override string ToString() =>
            Code == 0 ? $"{Reason}, {Delivered} devices" : $"{Reason}, {Delivered} devices: {Text} (code {Code})";
    }

    // The search could not run: a wrong address list or interface, or no socket.
    public sealed class VestraSearchException : Exception
    {
        public SearchEnd End { get; }

        public VestraSearchException(SearchEnd end) : base(end.ToString())
        {
            End = end;
        }
    }

    // One search: set it up, then Start it (events) or Run it (blocking). A search
    // runs once. DeviceFound and Ended are raised on the library's threads (or in
    // Cancel and Dispose, on their caller's thread), never two of one search at the
    // same time; Ended comes exactly once for a started search, after the last
    // DeviceFound. An exception escaping a handler ends the process, as in any
    // thread: catch what a handler may throw. Dispose cancels a search still running.
    public sealed class VestraSearch : IDisposable
    {
        public event Action<Device> DeviceFound;
        public event Action<SearchEnd> Ended;

        IntPtr search;
        // While the search runs, the library holds this handle to the object, so
        // that a running search is never collected.
        GCHandle context;
        bool started;
        readonly List<Device> found = new List<Device>();
        readonly ManualResetEventSlim ended = new ManualResetEventSlim();
        SearchEnd end;
        int timeout = 2000;
        string interfaceName = "";

        // A broadcast (no address), or a search of the IPv4 addresses given, e.g.
        // new VestraSearch("192.168.1.10", "192.168.1.11"). A text that is no
        // address ends the search with SearchEndReason.RequestError.
        public VestraSearch(params string[] addresses)
        {
            search = Native.SearchNew(Native.Utf8(Request(addresses)));
            if (search == IntPtr.Zero)
                throw new OutOfMemoryException("vestraSearchNew");
        }

        ~VestraSearch()
        {
            // A process that ends needs no call; a search still running keeps its
            // object alive, so this frees only a search that has ended.
            if (search != IntPtr.Zero && !Environment.HasShutdownStarted)
                Native.SearchFree(search);
        }

        // The library's version, e.g. "1.1.0".
        public static string LibraryVersion => Native.Text(Native.Version());

        // Chooses where the library's trace lines go, for every search, from now on.
        // Without a call the environment variable VESTRA_KIT_TRACE decides (off,
        // stdout or stderr), by default standard output.
        public static void SetTraceOutput(TraceOutput output) => Native.SetTraceOutput((int)output);

        // How long the search collects replies, in milliseconds: 1 to 86,400,000;
        // 2000 by default. A search by address ends earlier once every address answered.
        public int Timeout
        {
            get { return timeout; }
            set
            {
                Check(Native.SearchSetTimeout(Handle, Unsigned(value, nameof(Timeout))), nameof(Timeout));
                timeout = value;
            }
        }

        // Queries per target (1 to 64, by default 4), spacingMilliseconds apart
        // (1 to 60,000, by default 200), as long as the time-out lasts.
        public void SetRepeats(int queries, int spacingMilliseconds)
        {
            Check(Native.SearchSetRepeats(Handle, Unsigned(queries, nameof(queries)),
                                          Unsigned(spacingMilliseconds, nameof(spacingMilliseconds))),
                  nameof(queries) + ", " + nameof(spacingMilliseconds));
        }

        // Limits the search to one interface, by name ("eth0", "Ethernet 2") or by one
        // of its IPv4 addresses; null or "" for every interface (the default). An
        // unknown name ends the search with SearchEndReason.RequestError.
        public string Interface
        {
            get { return interfaceName; }
            set
            {
                Check(Native.SearchSetInterface(Handle, Native.Utf8(value)), nameof(Interface));
                interfaceName = value ?? "";
            }
        }

        // Starts the search and returns at once; events follow.
        public void Start()
        {
            IntPtr handle = Handle;
            lock (found)
            {
                if (started)
                    throw new InvalidOperationException("A search runs once; make a new VestraSearch.");
                started = true;
            }
            context = GCHandle.Alloc(this);
            Native.SearchSetCallbacks(handle, OnDevice, OnEnd, GCHandle.ToIntPtr(context));
            Native.SearchStart(handle);  // an error reaches Ended as well
        }

        // Starts the search, waits for its end and returns every device that answered
        // (the events are raised as well). Another thread may Cancel it: then it
        // returns the devices found until then. Throws VestraSearchException when the
        // search could not run.
        public IReadOnlyList<Device> Run()
        {
            Start();
            SearchEnd result = WaitForEnd();
            if (result.Reason == SearchEndReason.RequestError || result.Reason == SearchEndReason.NoSocket)
                throw new VestraSearchException(result);
            return Devices;
        }

        // Waits for the end of a started search and returns it.
        public SearchEnd WaitForEnd()
        {
            if (!started)
                throw new InvalidOperationException("The search has not been started.");
            ended.Wait();
            return end;
        }

        // The end, once the search has ended; null before.
        public SearchEnd End => ended.IsSet ? end : null;

        // The devices reported so far, in the order they answered.
        public IReadOnlyList<Device> Devices
        {
            get
            {
                lock (found)
                    return found.ToArray();
            }
        }

        // Ends the search. When it returns, Ended has been raised (on this thread,
        // unless the search had ended before) and no event of the search follows.
        // Called from one of the search's own handlers it returns at once: no
        // DeviceFound follows, and Ended comes as that handler returns. So a handler
        // that waits for the thread calling Cancel makes both wait for ever.
        public void Cancel()
        {
            Native.SearchCancel(Handle);
        }

        // Cancels the search if it runs and frees it.
        public void Dispose()
        {
            IntPtr handle = Interlocked.Exchange(ref search, IntPtr.Zero);
            if (handle == IntPtr.Zero)
                return;
            Native.SearchFree(handle);
            GC.SuppressFinalize(this);
        }

        IntPtr Handle
        {
            get
            {
                IntPtr handle = search;
                if (handle == IntPtr.Zero)
                    throw new ObjectDisposedException(nameof(VestraSearch));
                return handle;
            }
        }

        // The library's request: a JSON array of address texts; "" for a broadcast.
        static string Request(string[] addresses)
        {
            if (addresses == null || addresses.Length == 0)
                return "";
            var request = new StringBuilder("[");
            foreach (string address in addresses)
            {
                if (request.Length > 1)
                    request.Append(',');
                request.Append('"');
                foreach (char c in address ?? "")
                {
                    if (c == '"' || c == '\\')
                        request.Append('\\').Append(c);
                    else if (c < ' ')
                        request.Append($"\\u{(int)c:x4}");
                    else
                        request.Append(c);
                }
                request.Append('"');
            }
            return request.Append(']').ToString();
        }

        static uint Unsigned(int value, string what)
        {
            if (value < 0)
                throw new ArgumentOutOfRangeException(what);
            return (uint)value;
        }

        // Setter results: TK_OK, TK_ERR_INVALID_PARAM or TK_ERR_ALREADY_DONE.
        static void Check(int code, string what)
        {
            const int invalidParam = 3, alreadyDone = 9;  // TK_ERR_INVALID_PARAM, TK_ERR_ALREADY_DONE
            if (code == invalidParam)
                throw new ArgumentOutOfRangeException(what);
            if (code == alreadyDone)
                throw new InvalidOperationException("Settings are made before the search starts.");
        }

        // The library calls these two for every search: static, so never collected.
        static readonly Native.DeviceCallback OnDevice = DeviceCame;
        static readonly Native.EndCallback OnEnd = SearchEnded;

        static VestraSearch Of(IntPtr context) => (VestraSearch)GCHandle.FromIntPtr(context).Target;

        static void DeviceCame(IntPtr context, IntPtr devicePointer)
        {
            VestraSearch owner = Of(context);
            var record = (Native.VestraDevice)Marshal.PtrToStructure(devicePointer, typeof(Native.VestraDevice));
            var device = new Device(Native.Text(record.Ip), Native.Text(record.Description));
            lock (owner.found)
                owner.found.Add(device);
            owner.DeviceFound?.Invoke(device);
        }

        static void SearchEnded(IntPtr context, IntPtr endPointer)
        {
            VestraSearch owner = Of(context);
            var record = (Native.VestraSearchEnd)Marshal.PtrToStructure(endPointer, typeof(Native.VestraSearchEnd));
            owner.end = new SearchEnd((SearchEndReason)record.Reason, record.Code, Native.Text(record.Text),
                                      checked((int)record.Delivered));
            // No callback of this search follows: the object may be collected once
            // the host lets it go.
            owner.context.Free();
            try
            {
                owner.Ended?.Invoke(owner.end);
            }
            finally
            {
                owner.ended.Set();
            }
        }
    }

    // The C API, bound at run time to the library file found (see the top of this file).
    static class Native
    {
        [StructLayout(LayoutKind.Sequential)]
        internal struct VestraDevice
        {
            public uint Size;
            public IntPtr Description;
            public IntPtr Ip;
        }

        [StructLayout(LayoutKind.Sequential)]
        internal struct VestraSearchEnd
        {
            public uint Size;
            public int Reason;
            public int Code;
            public IntPtr Text;
            public uint Delivered;
        }

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void DeviceCallback(IntPtr context, IntPtr device);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void EndCallback(IntPtr context, IntPtr end);

        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr VersionFunction();
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void ModeFunction(int mode);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate IntPtr NewFunction(byte[] utf8);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int SearchFunction(IntPtr search);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate void FreeFunction(IntPtr search);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int NumberFunction(IntPtr search, uint value);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TwoNumbersFunction(IntPtr search, uint first, uint second);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int TextFunction(IntPtr search, byte[] utf8);
        [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
        internal delegate int CallbacksFunction(IntPtr search, DeviceCallback onDevice, EndCallback onEnd,
                                                IntPtr context);

        static readonly IntPtr Library = Load();

        internal static readonly VersionFunction Version = Bind<VersionFunction>("vestraVersion");
        internal static readonly ModeFunction SetTraceOutput = Bind<ModeFunction>("setTraceOutput");
        internal static readonly NewFunction SearchNew = Bind<NewFunction>("vestraSearchNew");
        internal static readonly NumberFunction SearchSetTimeout = Bind<NumberFunction>("vestraSearchSetTimeout");
        internal static readonly TwoNumbersFunction SearchSetRepeats =
            Bind<TwoNumbersFunction>("vestraSearchSetRepeats");
        internal static readonly TextFunction SearchSetInterface = Bind<TextFunction>("vestraSearchSetInterface");
        internal static readonly CallbacksFunction SearchSetCallbacks =
            Bind<CallbacksFunction>("vestraSearchSetCallbacks");
        internal static readonly SearchFunction SearchStart = Bind<SearchFunction>("vestraSearchStart");
        internal static readonly SearchFunction SearchCancel = Bind<SearchFunction>("vestraSearchCancel");
        internal static readonly FreeFunction SearchFree = Bind<FreeFunction>("vestraSearchFree");

        // A NUL-terminated UTF-8 copy of text; null stays null.
        internal static byte[] Utf8(string text) => text == null ? null : Encoding.UTF8.GetBytes(text + "\0");

        // A copy of a NUL-terminated UTF-8 text the library lends.
        internal static string Text(IntPtr utf8)
        {
            if (utf8 == IntPtr.Zero)
                return null;
            int length = 0;
            while (Marshal.ReadByte(utf8, length) != 0)
                ++length;
            var bytes = new byte[length];
            Marshal.Copy(utf8, bytes, 0, length);
            return Encoding.UTF8.GetString(bytes);
        }

        static T Bind<T>(string name) where T : class
        {
            IntPtr function = Platform.Symbol(Library, name);
            if (function == IntPtr.Zero)
                throw new EntryPointNotFoundException($"{name} is not in the Vestra_kit library: it is older than 1.1");
            return (T)(object)Marshal.GetDelegateForFunctionPointer(function, typeof(T));
        }

        static IntPtr Load()
        {
            string configured = Environment.GetEnvironmentVariable("VESTRA_KIT_LIBRARY");
            string[] candidates = string.IsNullOrEmpty(configured) ? Platform.Candidates() : new[] { configured };
            var failures = new StringBuilder();
            foreach (string candidate in candidates)
            {
                string error;
                IntPtr library = Platform.Open(candidate, out error);
                if (library != IntPtr.Zero)
                    return library;
                failures.Append($"\n  {candidate}: {error}");
            }
            throw new DllNotFoundException("Cannot load the Vestra_kit library; tried" + failures +
                                           "\nInstall it (Debian: libvestra-kit1) or set VESTRA_KIT_LIBRARY to its path.");
        }

        // How each system opens a library and finds a function in it.
        static class Platform
        {
            static readonly bool Windows = Environment.OSVersion.Platform == PlatformID.Win32NT;

            internal static string[] Candidates() =>
                Windows ? new[] { Path.Combine(AppDomain.CurrentDomain.BaseDirectory, "Vestra_kit.dll"), "Vestra_kit.dll" }
                        : new[] { "libVestra_kit.so.1", "libVestra_kit.so" };

            internal static IntPtr Open(string file, out string error)
            {
                IntPtr library = Windows ? LoadLibraryW(file) : dlopen(file, RtldNow);
                error = library != IntPtr.Zero ? null
                        : Windows ? $"Windows error {Marshal.GetLastWin32Error()}"
                                  : Text(dlerror());
                return library;
            }

            internal static IntPtr Symbol(IntPtr library, string name) =>
                Windows ? GetProcAddress(library, name) : dlsym(library, name);

            const int RtldNow = 2;

            [DllImport("kernel32", CharSet = CharSet.Unicode, SetLastError = true)]
            static extern IntPtr LoadLibraryW(string file);
            [DllImport("kernel32", CharSet = CharSet.Ansi, ExactSpelling = true)]
            static extern IntPtr GetProcAddress(IntPtr library, string name);

            [DllImport("libdl.so.2")]
            static extern IntPtr dlopen(string file, int flags);
            [DllImport("libdl.so.2")]
            static extern IntPtr dlsym(IntPtr library, string name);
            [DllImport("libdl.so.2")]
            static extern IntPtr dlerror();
        }
    }
}
