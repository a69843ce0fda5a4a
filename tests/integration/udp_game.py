# A game's UDP for the loss tests and the bench: `echo ADDRESS PORT` answers
# each datagram with itself and answers "seen RUN" on PORT+1 with how many
# datagrams of that run arrived more than once; `play HOST PORT COUNT RATE
# RUN` sends COUNT numbered datagrams at RATE a second from one socket and
# prints "delivered_percent median_us p99_us duplicate_replies" (a reply
# whose number came back before counts as a duplicate).
import os, socket, struct, sys, threading, time


def echo(address, port):
    seen, repeated, lock = {}, {}, threading.Lock()

    def stats():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((address, port + 1))
        while True:
            data, peer = s.recvfrom(100)
            run = int(data.split()[1])
            with lock:
                s.sendto(str(repeated.get(run, 0)).encode(), peer)

    threading.Thread(target=stats, daemon=True).start()
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.bind((address, port))
    while True:
        data, peer = s.recvfrom(65535)
        if len(data) >= 8:
            run, seq = struct.unpack("!II", data[:8])
            with lock:
                got = seen.setdefault(run, set())
                if seq in got:
                    repeated[run] = repeated.get(run, 0) + 1
                got.add(seq)
        s.sendto(data, peer)


def play(host, port, count, rate, run):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect((host, port))
    s.settimeout(1)
    for _ in range(50):  # until the path answers (the flow may still be opening)
        try:
            s.send(struct.pack("!II", 0, 0) + b"w" * 92)
            s.recv(2048)
            break
        except OSError:
            time.sleep(0.1)
    sent_at, rtts, dups = [0] * count, {}, 0
    done = threading.Event()

    def receive():
        nonlocal dups
        s.settimeout(0.2)
        while True:
            try:
                data = s.recv(2048)
            except socket.timeout:
                if done.is_set():
                    return
                continue
            now = time.perf_counter_ns()
            r, seq = struct.unpack("!II", data[:8])
            if r != run or seq >= count:
                continue
            if seq in rtts:
                dups += 1
            else:
                rtts[seq] = (now - sent_at[seq]) / 1000

    reader = threading.Thread(target=receive)
    reader.start()
    start, gap = time.perf_counter(), 1.0 / rate
    for i in range(count):
        sent_at[i] = time.perf_counter_ns()
        s.send(struct.pack("!II", run, i) + os.urandom(92))
        wait = start + (i + 1) * gap - time.perf_counter()
        if wait > 0:
            time.sleep(wait)
    time.sleep(1)
    done.set()
    reader.join()
    values = sorted(rtts.values())
    med = values[len(values) // 2] if values else float("nan")
    p99 = values[min(len(values) - 1, int(len(values) * 0.99))] if values else float("nan")
    print("%.1f %.0f %.0f %d" % (100.0 * len(rtts) / count, med, p99, dups))


if sys.argv[1] == "echo":
    echo(sys.argv[2], int(sys.argv[3]))
else:
    play(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6]))
