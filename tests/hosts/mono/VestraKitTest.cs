// The C# wrapper (csharp/VestraKit.cs) on Mono, against the private LAN's
// simulated devices, which answer every query spread over a second or more.
//   VestraKitTest MODE DEVICES VERSION
// MODE is one of sync, async, overlapping, cancel, exit, members (which needs
// neither the library nor the LAN); DEVICES the number of simulated devices
// (10.77.128.1 upward); VERSION the library's expected version.
// Prints what failed and exits 1, or exits 0.
using System;
using System.Collections.Generic;
using System.Linq;
using System.Runtime.CompilerServices;
using System.Threading;
using VestraKit;

static class VestraKitTest
{
    static int failures;
    static int devices;

    static void Expect(bool condition, string what)
    {
        if (condition)
            return;
        Console.WriteLine("FAILED: " + what);
        ++failures;
    }

    // Every simulated device, once each.
    static void ExpectEveryDevice(IEnumerable<Device> found, string label)
    {
        List<string> ips = found.Select(device => device.Ip).ToList();
        Expect(ips.Count == devices, $"{label}: {ips.Count} devices, expected {devices}");
        Expect(ips.Distinct().Count() == ips.Count, $"{label}: a device came twice");
        for (int i = 1; i <= devices; ++i)
            Expect(ips.Contains("10.77.128." + i), $"{label}: 10.77.128.{i} missing");
        foreach (Device device in found)
        {
            string ip;
            Expect(device.Members.TryGetValue("ip", out ip) && ip == device.Ip && device.Members.ContainsKey("name"),
                   $"{label}: description of {device.Ip} is {device.Description}");
        }
    }

    static void ExpectThrows<T>(Action action, string what) where T : Exception
    {
        try
        {
            action();
            Expect(false, what + ": no exception");
        }
        catch (T)
        {
        }
    }

    static void Sync(string version)
    {
        Expect(VestraSearch.LibraryVersion == version, $"version {VestraSearch.LibraryVersion}, expected {version}");
        using (var search = new VestraSearch())
        {
            search.Timeout = 3000;
            ExpectEveryDevice(search.Run(), "broadcast");
            Expect(search.End.Reason == SearchEndReason.TimedOut && search.End.Delivered == devices,
                   "broadcast ended " + search.End);
            ExpectThrows<InvalidOperationException>(() => search.Timeout = 1000, "a setting after the start");
            ExpectThrows<InvalidOperationException>(() => search.Start(), "a second start");
        }
        using (var search = new VestraSearch("10.77.128.1", "10.77.128.2"))
        {
            search.Timeout = 10000;
            IReadOnlyList<Device> found = search.Run();
            Expect(found.Count == 2 && search.End.Reason == SearchEndReason.AllAnswered,
                   $"by address: {found.Count} devices, ended {search.End}");
        }
        var wrongRequests = new Dictionary<string, VestraSearch>
        {
            { "Unknown interface: nosuch0", new VestraSearch { Interface = "nosuch0" } },
            { "IP format error", new VestraSearch("10.77.128.1", "no\"address\\") },
        };
        foreach (var wrong in wrongRequests)
        {
            using (VestraSearch search = wrong.Value)
            {
                try
                {
                    search.Run();
                    Expect(false, wrong.Key + ": no exception");
                }
                catch (VestraSearchException error)
                {
                    Expect(error.End.Reason == SearchEndReason.RequestError && error.End.Text == wrong.Key,
                           $"{wrong.Key}: ended {error.End}");
                }
            }
        }
        using (var search = new VestraSearch())
        {
            var cases = new Dictionary<string, Action>
            {
                { "time-out 0", () => search.Timeout = 0 },
                { "time-out -1", () => search.Timeout = -1 },
                { "0 queries", () => search.SetRepeats(0, 100) },
                { "65 queries", () => search.SetRepeats(65, 100) },
                { "spacing 60001", () => search.SetRepeats(2, 60001) },
            };
            foreach (var setting in cases)
                ExpectThrows<ArgumentOutOfRangeException>(setting.Value, setting.Key);
            Expect(search.Timeout == 2000, $"time-out {search.Timeout} after refused settings");
        }
        var disposed = new VestraSearch();
        disposed.Dispose();
        ExpectThrows<ObjectDisposedException>(() => disposed.Start(), "a start after Dispose");
    }

    // Starts a broadcast that reports what it sees; ended counts its Ended events.
    sealed class Watched
    {
        public readonly VestraSearch Search = new VestraSearch();
        public readonly List<Device> Found = new List<Device>();
        public readonly List<SearchEnd> Ends = new List<SearchEnd>();
        public int MainThreadEvents;

        public Watched(int timeout, int mainThread)
        {
            Search.Timeout = timeout;
            Search.SetRepeats(2, 300);
            Search.DeviceFound += device =>
            {
                lock (Found)
                    Found.Add(device);
                if (Thread.CurrentThread.ManagedThreadId == mainThread)
                    Interlocked.Increment(ref MainThreadEvents);
            };
            Search.Ended += end =>
            {
                lock (Ends)
                    Ends.Add(end);
            };
        }
    }

    static void Async()
    {
        var watched = new Watched(3000, Thread.CurrentThread.ManagedThreadId);
        watched.Search.Start();
        SearchEnd end = watched.Search.WaitForEnd();
        ExpectEveryDevice(watched.Found, "async");
        ExpectEveryDevice(watched.Search.Devices, "async, Devices");
        Expect(watched.Ends.Count == 1 && watched.Ends[0] == end, $"async: {watched.Ends.Count} ends");
        Expect(end.Reason == SearchEndReason.TimedOut && end.Delivered == devices, "async ended " + end);
        Expect(watched.MainThreadEvents == 0, "async: a device reported on the starting thread");
        watched.Search.Dispose();
        Expect(watched.Ends.Count == 1, "async: Dispose after the end raised Ended again");
    }

    static void Overlapping()
    {
        int mainThread = Thread.CurrentThread.ManagedThreadId;
        var first = new Watched(3000, mainThread);
        var second = new Watched(3000, mainThread);
        first.Search.Start();
        Thread.Sleep(500);  // while the first one's replies arrive
        second.Search.Start();
        foreach (var pair in new Dictionary<string, Watched> { { "first", first }, { "second", second } })
        {
            string label = pair.Key;
            Watched watched = pair.Value;
            SearchEnd end = watched.Search.WaitForEnd();
            ExpectEveryDevice(watched.Found, label);
            Expect(end.Reason == SearchEndReason.TimedOut && end.Delivered == devices, label + " ended " + end);
            watched.Search.Dispose();
        }
    }

    // Cancel from the host thread, and from the search's own handler: nothing
    // after Cancel returns (after the handler returns), Ended exactly once.
    static void Cancel()
    {
        var watched = new Watched(20000, Thread.CurrentThread.ManagedThreadId);
        int afterCancel = 0;
        bool cancelled = false;
        watched.Search.DeviceFound += device => { if (Volatile.Read(ref cancelled)) Interlocked.Increment(ref afterCancel); };
        watched.Search.Ended += end => { if (Volatile.Read(ref cancelled)) Interlocked.Increment(ref afterCancel); };
        watched.Search.Start();
        for (int waited = 0; watched.Search.Devices.Count == 0 && waited < 5000; waited += 10)
            Thread.Sleep(10);
        watched.Search.Cancel();
        Volatile.Write(ref cancelled, true);
        int delivered = watched.Search.Devices.Count;
        Expect(delivered > 0 && delivered < devices, $"cancel: {delivered} devices before the cancel");
        Expect(watched.Ends.Count == 1 && watched.Ends[0].Reason == SearchEndReason.Cancelled
                   && watched.Ends[0].Delivered == delivered,
               "cancel: ended " + string.Join(", ", watched.Ends));
        Thread.Sleep(2000);  // the simulated devices still answer
        Expect(afterCancel == 0, $"cancel: {afterCancel} events after Cancel returned");
        Expect(watched.Search.Devices.Count == delivered, "cancel: devices after Cancel returned");
        watched.Search.Dispose();
        Expect(watched.Ends.Count == 1, "cancel: Dispose raised Ended again");

        const int stopAfter = 3;
        var own = new Watched(20000, Thread.CurrentThread.ManagedThreadId);
        own.Search.DeviceFound += device => { if (own.Search.Devices.Count == stopAfter) own.Search.Cancel(); };
        own.Search.Start();
        SearchEnd ownEnd = own.Search.WaitForEnd();
        Thread.Sleep(1000);
        Expect(own.Found.Count == stopAfter && ownEnd.Reason == SearchEndReason.Cancelled && ownEnd.Delivered == stopAfter,
               $"cancel in a handler: {own.Found.Count} devices, ended {ownEnd}");
        own.Search.Dispose();
    }

    // Returns from Main while replies arrive, the search neither cancelled nor
    // disposed, its object no longer referenced: the process must end by itself.
    static int replies;

    [MethodImpl(MethodImplOptions.NoInlining)]
    static void StartUnreferenced()
    {
        var search = new VestraSearch { Timeout = 30000 };
        search.DeviceFound += device => Interlocked.Increment(ref replies);
        search.Start();
    }

    static void Exit()
    {
        StartUnreferenced();
        for (int waited = 0; Volatile.Read(ref replies) < 2 && waited < 5000; waited += 10)
        {
            GC.Collect();
            GC.WaitForPendingFinalizers();
            Thread.Sleep(10);
        }
        Expect(Volatile.Read(ref replies) >= 2, $"exit: {replies} replies, the search was collected while running?");
    }

    // Device.Members on descriptions as devices send them, and on texts that are no JSON object.
    static void Members()
    {
        var objects = new Dictionary<string, Dictionary<string, string>>
        {
            { "{\"ip\":\"10.0.0.1\",\"name\":\"sim-1\"}", new Dictionary<string, string> { { "ip", "10.0.0.1" }, { "name", "sim-1" } } },
            { " { \"a\" : 1.5e3 ,\n\"b\":true,\"c\":null } ", new Dictionary<string, string> { { "a", "1.5e3" }, { "b", "true" }, { "c", "null" } } },
            { "{\"nested\":{\"x\":[1,\"]}\",{\"y\":2}]},\"after\":\"z\"}",
              new Dictionary<string, string> { { "nested", "{\"x\":[1,\"]}\",{\"y\":2}]}" }, { "after", "z" } } },
            { "{\"esc\":\"a\\\"b\\\\c\\/d\\u00e9\\n\"}", new Dictionary<string, string> { { "esc", "a\"b\\c/d\u00e9\n" } } },
            { "{}", new Dictionary<string, string>() },
        };
        foreach (var json in objects)
        {
            var members = new Device("10.0.0.1", json.Key).Members;
            Expect(members.Count == json.Value.Count && json.Value.All(m => members.ContainsKey(m.Key) && members[m.Key] == m.Value),
                   $"members of {json.Key}: {string.Join(", ", members.Select(m => m.Key + "=" + m.Value))}");
        }
        string[] noObjects = { null, "", "hello", "[1,2]", "{\"a\":1", "{\"a\":1}x", "{\"a\" 1}", "{\"a\":}", "{\"a\":1,}",
                               "{\"bad\":\"\\q\"}", "{\"u\":\"\\u12\"}", "{\"u\":\"\\uzzzz\"}", "{\"x\":[1}", "{a:1}" };
        foreach (string text in noObjects)
            Expect(new Device("10.0.0.1", text).Members.Count == 0, $"members of {text ?? "null"}");
    }

    static int Main(string[] args)
    {
        devices = int.Parse(args[1]);
        if (args[0] != "members")  // needs no library
            VestraSearch.SetTraceOutput(TraceOutput.Off);
        var modes = new Dictionary<string, Action>
        {
            { "sync", () => Sync(args[2]) },
            { "async", Async },
            { "overlapping", Overlapping },
            { "cancel", Cancel },
            { "exit", Exit },
            { "members", Members },
        };
        modes[args[0]]();
        Console.WriteLine(failures == 0 ? $"{args[0]}: passed" : $"{args[0]}: {failures} checks failed");
        return failures == 0 ? 0 : 1;
    }
}
