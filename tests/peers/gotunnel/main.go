// gotunnel measures a tunnel built from independent implementations on both ends, in one
// process over loopback TCP: the relay side is a gorilla WebSocket server with a hashicorp
// Yamux server on it; the daemon side a gorilla WebSocket client with a Yamux client that
// accepts the relay's streams and proxies each one to a TCP address, as the daemon does. Both
// ends speak the daemon's stream framing, so the work per byte is the daemon's: every data
// stream opens with an Open frame naming a workspace and the channel "http", then carries Data
// frames of at most 16384 payload bytes each way and ends with a Close frame each way.
//
// Usage:
//
//	gotunnel -sink 127.0.0.1:PORT -bytes N -streams K -dir up
//	gotunnel -sink 127.0.0.1:PORT -bytes N -streams K -dir down
//	gotunnel -sink 127.0.0.1:PORT -rtt N
//
// With -dir up the relay side sends N/K bytes on each of K streams (then a Close frame); the
// daemon side writes them to a new connection to -sink per stream, which must read until the
// end of its input and then close. With -dir down the relay side opens K streams and closes
// its direction at once; the daemon side connects to -sink per stream, which must send N/K
// bytes, close its sending direction and read until the end of its input. With -rtt the relay
// side makes N round trips of 1 KiB through one stream against an echo server at -sink.
//
// Standard output: one line, "MIBS <payload MiB/s>" (wall time from the first byte sent to the
// end of the last stream), or "P50US <us> P99US <us>" for -rtt. Errors go to standard error
// with exit status 1.
package main

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"net/http"
	"os"
	"runtime"
	"sort"
	"sync"
	"sync/atomic"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"ostreld/wsstream"
)

// Data frames carry at most this many payload bytes, as the daemon's proxy buffer.
const chunk = 16384

// The stream-frame cap of the daemon, 16 MiB.
const frameCap = 16 << 20

const workspace = "a0000000-0000-4000-8000-00000000000a"

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, "gotunnel: "+format+"\n", args...)
	os.Exit(1)
}

// ---- Stream frames ---------------------------------------------------------------------------

type frameHeader struct {
	Stream uint32 `json:"stream"`
	Kind   string `json:"kind"`
}

type openStream struct {
	Workspace string `json:"workspace"`
	Channel   string `json:"channel"`
}

// frameWriter builds stream frames in one buffer it keeps: u32 big-endian length, then the
// codec's frame (u32 little-endian header length, header JSON, payload).
type frameWriter struct {
	w   io.Writer
	buf []byte
}

func (f *frameWriter) write(stream uint32, kind string, payload []byte) error {
	header := fmt.Sprintf(`{"stream":%d,"kind":"%s"}`, stream, kind)
	n := 8 + len(header) + len(payload)
	if cap(f.buf) < n {
		f.buf = make([]byte, n)
	}
	b := f.buf[:n]
	binary.BigEndian.PutUint32(b, uint32(n-4))
	binary.LittleEndian.PutUint32(b[4:], uint32(len(header)))
	copy(b[8:], header)
	copy(b[8+len(header):], payload)
	_, err := f.w.Write(b)
	return err
}

// frameReader reads stream frames into one buffer it keeps; a payload is valid until the next
// read.
type frameReader struct {
	r   io.Reader
	buf []byte
}

// read returns the next frame, or io.EOF when the stream ended cleanly between frames.
func (f *frameReader) read() (frameHeader, []byte, error) {
	var h frameHeader
	var head [4]byte
	if _, err := io.ReadFull(f.r, head[:]); err != nil {
		if err == io.ErrUnexpectedEOF {
			err = io.EOF
		}
		return h, nil, err
	}
	n := binary.BigEndian.Uint32(head[:])
	if n > frameCap {
		return h, nil, errors.New("frame exceeds stream cap")
	}
	if uint32(cap(f.buf)) < n {
		f.buf = make([]byte, n)
	}
	body := f.buf[:n]
	if _, err := io.ReadFull(f.r, body); err != nil {
		return h, nil, fmt.Errorf("frame body: %v", err)
	}
	if n < 4 {
		return h, nil, errors.New("truncated frame")
	}
	hl := binary.LittleEndian.Uint32(body)
	if hl > n-4 {
		return h, nil, errors.New("truncated frame header")
	}
	if err := json.Unmarshal(body[4:4+hl], &h); err != nil {
		return h, nil, fmt.Errorf("frame header: %v", err)
	}
	return h, body[4+hl:], nil
}

// ---- Daemon side -----------------------------------------------------------------------------

// daemonSide proxies every stream the relay opens to a new TCP connection to target.
type daemonSide struct {
	target  string
	written atomic.Int64 // payload bytes written to the target
	errs    chan error
}

func (d *daemonSide) report(err error) {
	select {
	case d.errs <- err:
	default:
	}
}

func (d *daemonSide) serve(session *yamux.Session) {
	for {
		s, err := session.AcceptStream()
		if err != nil {
			return
		}
		go d.handle(s)
	}
}

func (d *daemonSide) handle(s *yamux.Stream) {
	defer s.Close()
	in := &frameReader{r: s}
	h, payload, err := in.read()
	if err != nil {
		d.report(fmt.Errorf("daemon: open frame: %v", err))
		return
	}
	if h.Kind != "open" {
		d.report(fmt.Errorf("daemon: first frame of kind %q", h.Kind))
		return
	}
	var open openStream
	if err := json.Unmarshal(payload, &open); err != nil {
		d.report(fmt.Errorf("daemon: open record: %v", err))
		return
	}
	if open.Channel != "http" || open.Workspace != workspace {
		d.report(fmt.Errorf("daemon: open record %+v", open))
		return
	}
	number := h.Stream
	conn, err := net.Dial("tcp", d.target)
	if err != nil {
		d.report(fmt.Errorf("daemon: connect %s: %v", d.target, err))
		return
	}
	defer conn.Close()
	tcp := conn.(*net.TCPConn)
	tcp.SetNoDelay(true)

	var wg sync.WaitGroup
	wg.Add(1)
	// Relay to target: payloads as they arrive; the relay's Close ends the target's input.
	go func() {
		defer wg.Done()
		defer tcp.CloseWrite()
		for {
			h, payload, err := in.read()
			if err == io.EOF {
				return
			}
			if err != nil {
				d.report(fmt.Errorf("daemon: read frame: %v", err))
				return
			}
			switch h.Kind {
			case "data":
				if _, err := tcp.Write(payload); err != nil {
					d.report(fmt.Errorf("daemon: write target: %v", err))
					return
				}
				d.written.Add(int64(len(payload)))
			case "close":
				return
			}
		}
	}()
	// Target to relay: one Data frame per read, then one Close frame at the end of its output.
	out := &frameWriter{w: s}
	buf := make([]byte, chunk)
	for {
		n, err := tcp.Read(buf)
		if n > 0 {
			if werr := out.write(number, "data", buf[:n]); werr != nil {
				d.report(fmt.Errorf("daemon: write frame: %v", werr))
				break
			}
		}
		if err == io.EOF {
			if werr := out.write(number, "close", nil); werr != nil {
				d.report(fmt.Errorf("daemon: write close: %v", werr))
			}
			break
		}
		if err != nil {
			d.report(fmt.Errorf("daemon: read target: %v", err))
			break
		}
	}
	wg.Wait()
}

// ---- Relay side ------------------------------------------------------------------------------

// openData opens a data stream whose Open frame carries number.
func openData(session *yamux.Session, number uint32) (*yamux.Stream, *frameWriter, error) {
	s, err := session.OpenStream()
	if err != nil {
		return nil, nil, err
	}
	out := &frameWriter{w: s}
	open, _ := json.Marshal(openStream{Workspace: workspace, Channel: "http"})
	if err := out.write(number, "open", open); err != nil {
		s.Close()
		return nil, nil, err
	}
	return s, out, nil
}

// drain reads the daemon's frames until its Close frame or the end of the stream and returns
// the Data payload bytes; every frame must carry number and at most one chunk.
func drain(s *yamux.Stream, number uint32) (int64, error) {
	in := &frameReader{r: s}
	var got int64
	for {
		h, payload, err := in.read()
		if err == io.EOF {
			return got, nil
		}
		if err != nil {
			return got, err
		}
		if h.Stream != number {
			return got, fmt.Errorf("frame of stream %d on stream %d", h.Stream, number)
		}
		switch h.Kind {
		case "data":
			if len(payload) > chunk {
				return got, fmt.Errorf("data frame of %d bytes", len(payload))
			}
			got += int64(len(payload))
		case "close":
			return got, nil
		}
	}
}

// upload sends per bytes on one stream, then a Close frame, and waits for the daemon's end.
func upload(session *yamux.Session, number uint32, per int64) error {
	s, out, err := openData(session, number)
	if err != nil {
		return fmt.Errorf("open stream: %v", err)
	}
	defer s.Close()
	payload := make([]byte, chunk)
	for i := range payload {
		payload[i] = byte('a' + i%26)
	}
	for sent := int64(0); sent < per; {
		n := int64(chunk)
		if per-sent < n {
			n = per - sent
		}
		if err := out.write(number, "data", payload[:n]); err != nil {
			return fmt.Errorf("send: %v", err)
		}
		sent += n
	}
	if err := out.write(number, "close", nil); err != nil {
		return fmt.Errorf("send close: %v", err)
	}
	if _, err := drain(s, number); err != nil {
		return fmt.Errorf("stream end: %v", err)
	}
	return nil
}

// download closes its direction at once and counts what the daemon delivers.
func download(session *yamux.Session, number uint32, got *atomic.Int64) error {
	s, out, err := openData(session, number)
	if err != nil {
		return fmt.Errorf("open stream: %v", err)
	}
	defer s.Close()
	if err := out.write(number, "close", nil); err != nil {
		return fmt.Errorf("send close: %v", err)
	}
	n, err := drain(s, number)
	got.Add(n)
	if err != nil {
		return fmt.Errorf("receive: %v", err)
	}
	return nil
}

// roundTrips makes count round trips of 1 KiB and returns their durations in microseconds.
func roundTrips(session *yamux.Session, count int) ([]float64, error) {
	const number = 1
	s, out, err := openData(session, number)
	if err != nil {
		return nil, fmt.Errorf("open stream: %v", err)
	}
	defer s.Close()
	in := &frameReader{r: s}
	message := make([]byte, 1024)
	for i := range message {
		message[i] = 'r'
	}
	us := make([]float64, 0, count)
	for i := 0; i < count; i++ {
		t0 := time.Now()
		if err := out.write(number, "data", message); err != nil {
			return nil, fmt.Errorf("send: %v", err)
		}
		for got := 0; got < len(message); {
			h, payload, err := in.read()
			if err != nil {
				return nil, fmt.Errorf("receive: %v", err)
			}
			if h.Kind != "data" {
				return nil, fmt.Errorf("frame of kind %q in a round trip", h.Kind)
			}
			got += len(payload)
		}
		us = append(us, float64(time.Since(t0).Nanoseconds())/1000)
	}
	out.write(number, "close", nil)
	return us, nil
}

// ---- Set-up ----------------------------------------------------------------------------------

// connect starts the relay's WebSocket server on 127.0.0.1, dials it as the daemon and returns
// both Yamux sessions.
func connect() (relay, daemon *yamux.Session) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("listen: %v", err)
	}
	accepted := make(chan *websocket.Conn, 1)
	upgrader := websocket.Upgrader{ReadBufferSize: 64 * 1024, WriteBufferSize: 64 * 1024}
	go http.Serve(ln, http.HandlerFunc(func(w http.ResponseWriter, r *http.Request) {
		ws, err := upgrader.Upgrade(w, r, nil)
		if err != nil {
			fail("upgrade: %v", err)
		}
		accepted <- ws
	}))
	dialer := websocket.Dialer{ReadBufferSize: 64 * 1024, WriteBufferSize: 64 * 1024}
	client, _, err := dialer.Dial("ws://"+ln.Addr().String()+"/tunnel", nil)
	if err != nil {
		fail("dial: %v", err)
	}
	server := <-accepted
	ln.Close()
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = io.Discard
	if relay, err = yamux.Server(wsstream.New(server), cfg); err != nil {
		fail("yamux server: %v", err)
	}
	if daemon, err = yamux.Client(wsstream.New(client), cfg); err != nil {
		fail("yamux client: %v", err)
	}
	return relay, daemon
}

func main() {
	sink := flag.String("sink", "", "TCP address of the sink, source or echo server (required)")
	total := flag.Int64("bytes", 1<<30, "payload bytes in all, split evenly over the streams")
	streams := flag.Int("streams", 1, "data streams at once")
	dir := flag.String("dir", "up", "up: relay to sink; down: source to relay")
	rtt := flag.Int("rtt", 0, "round trips of 1 KiB against an echo server instead")
	// Two by default: more threads only add cross-thread hand-offs to a stream, so the comparison
	// does not handicap the Go side.
	procs := flag.Int("procs", 2, "GOMAXPROCS for both sides together; 0 keeps Go's default")
	timeout := flag.Duration("timeout", 5*time.Minute, "give up after this long")
	flag.Parse()
	if *sink == "" || *streams <= 0 || *total <= 0 || (*dir != "up" && *dir != "down") || *rtt < 0 {
		flag.Usage()
		os.Exit(1)
	}
	if *procs > 0 {
		runtime.GOMAXPROCS(*procs)
	}
	time.AfterFunc(*timeout, func() { fail("no result within %v", *timeout) })

	relay, session := connect()
	daemon := &daemonSide{target: *sink, errs: make(chan error, 1)}
	go daemon.serve(session)

	if *rtt > 0 {
		us, err := roundTrips(relay, *rtt)
		if err == nil {
			select {
			case err = <-daemon.errs:
			default:
			}
		}
		if err != nil {
			fail("%v", err)
		}
		sort.Float64s(us)
		fmt.Printf("P50US %.1f P99US %.1f\n", us[len(us)/2], us[len(us)*99/100])
		return
	}

	per := *total / int64(*streams)
	want := per * int64(*streams)
	var got atomic.Int64
	errs := make(chan error, *streams)
	start := time.Now()
	for i := 0; i < *streams; i++ {
		number := uint32(1000 + i)
		go func() {
			if *dir == "up" {
				errs <- upload(relay, number, per)
			} else {
				errs <- download(relay, number, &got)
			}
		}()
	}
	for i := 0; i < *streams; i++ {
		select {
		case err := <-errs:
			if err != nil {
				fail("%v", err)
			}
		case err := <-daemon.errs:
			fail("%v", err)
		}
	}
	elapsed := time.Since(start).Seconds()
	delivered := got.Load()
	if *dir == "up" {
		delivered = daemon.written.Load()
	}
	if delivered != want {
		fail("%d payload bytes delivered, want %d", delivered, want)
	}
	fmt.Printf("MIBS %.1f\n", float64(want)/(1<<20)/elapsed)
}
