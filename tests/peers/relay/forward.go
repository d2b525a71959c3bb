package main

// Local TCP clients through the tunnel, as a relay in production carries a user's connection:
// every connection accepted on the forward listener becomes one "http" data stream to a
// workspace, opened by the relay on the newest session. The client's bytes go out as Data
// frames of at most 16384 payload bytes; the daemon's Data frames come back as the client's
// input. The client's end of input sends a Close frame; the daemon's Close ends the client's
// input. The connection and the stream are released once both directions have ended.
//
// For measurements the relay can also be one end of a data stream itself ("pump").
//
// Events:
//
//	EVENT forwarding <addr>                          the forward listener is up
//	EVENT forward-failed <text>                      one forwarded connection failed
//	EVENT pumped <bytes> <nanoseconds>               a pump finished
//	EVENT pump-failed <text>                         a pump failed
//
// Commands (on the newest session, whatever its script):
//
//	forward <workspace> <listen-addr>                listen on <listen-addr> (port 0: a free
//	                                                 one) and forward each connection
//	pump <workspace> <up|down> <bytes>               one stream of <bytes> to the workspace's
//	                                                 server (up) or from it (down)

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"strconv"
	"sync"
	"sync/atomic"
	"time"

	"github.com/hashicorp/yamux"
)

// forwardChunk is the largest Data payload the relay sends, as the daemon's own frames.
const forwardChunk = 16384

// forwardFrameCap is the largest stream frame the daemon sends, 16 MiB.
const forwardFrameCap = 16 << 20

// forwardNumbers hands out the frame stream numbers of forwarded connections.
var forwardNumbers atomic.Uint32

func init() {
	forwardNumbers.Store(1 << 20)
	commands["forward"] = func(r *relay, args []string) error {
		if len(args) != 2 {
			return errors.New("usage: forward <workspace> <listen-addr>")
		}
		if _, err := parseUUID(args[0]); err != nil {
			return err
		}
		listener, err := net.Listen("tcp", args[1])
		if err != nil {
			return err
		}
		event("forwarding", listener.Addr().String())
		go acceptForwards(r, listener, args[0])
		return nil
	}
	commands["pump"] = func(r *relay, args []string) error {
		if len(args) != 3 || (args[1] != "up" && args[1] != "down") {
			return errors.New("usage: pump <workspace> <up|down> <bytes>")
		}
		if _, err := parseUUID(args[0]); err != nil {
			return err
		}
		total, err := strconv.Atoi(args[2])
		if err != nil || total < 0 {
			return errors.New("bad byte count")
		}
		session := r.newestSession()
		if session == nil {
			return errors.New("no session")
		}
		go func() {
			n, took, err := pump(session, args[0], args[1] == "up", total)
			if err != nil {
				event("pump-failed", quote(err.Error()))
				return
			}
			event("pumped", fmt.Sprint(n), fmt.Sprint(took.Nanoseconds()))
		}()
		return nil
	}
}

// newestSession is the session of the daemon that connected last.
func (r *relay) newestSession() *yamux.Session {
	r.mu.Lock()
	defer r.mu.Unlock()
	if len(r.sessions) == 0 {
		return nil
	}
	return r.sessions[len(r.sessions)-1]
}

func acceptForwards(r *relay, listener net.Listener, workspace string) {
	for {
		conn, err := listener.Accept()
		if err != nil {
			return
		}
		go func() {
			if err := forwardOne(r, conn.(*net.TCPConn), workspace); err != nil {
				event("forward-failed", quote(err.Error()))
			}
		}()
	}
}

func forwardOne(r *relay, conn *net.TCPConn, workspace string) error {
	defer conn.Close()
	session := r.newestSession()
	if session == nil {
		return errors.New("no session")
	}
	stream, err := session.OpenStream()
	if err != nil {
		return err
	}
	defer stream.Close()
	number := forwardNumbers.Add(1)
	open := fmt.Sprintf(`{"workspace":"%s","channel":"http"}`, workspace)
	if _, err := stream.Write(encodeFrame(number, "open", []byte(open))); err != nil {
		return err
	}
	var wg sync.WaitGroup
	var upErr error
	wg.Add(1)
	go func() {
		defer wg.Done()
		upErr = forwardUp(conn, stream, number)
	}()
	downErr := forwardDown(stream, conn, number)
	wg.Wait()
	if upErr != nil {
		return upErr
	}
	return downErr
}

// forwardUp carries the client's bytes as Data frames, then a Close frame at its end of input.
func forwardUp(conn *net.TCPConn, stream *yamux.Stream, number uint32) error {
	header := fmt.Sprintf(`{"stream":%d,"kind":"data"}`, number)
	prefix := 8 + len(header)
	buf := make([]byte, prefix+forwardChunk)
	binary.LittleEndian.PutUint32(buf[4:], uint32(len(header)))
	copy(buf[8:], header)
	for {
		n, err := conn.Read(buf[prefix:])
		if n > 0 {
			binary.BigEndian.PutUint32(buf, uint32(4+len(header)+n))
			if _, werr := stream.Write(buf[:prefix+n]); werr != nil {
				return werr
			}
		}
		if err == io.EOF {
			_, werr := stream.Write(encodeFrame(number, "close", nil))
			return werr
		}
		if err != nil {
			// The client went away; the daemon learns it from the Close.
			stream.Write(encodeFrame(number, "close", nil))
			return nil
		}
	}
}

// forwardDown writes the daemon's Data payloads to the client and ends its input at the
// daemon's Close or at the end of the stream.
func forwardDown(stream *yamux.Stream, conn *net.TCPConn, number uint32) error {
	defer conn.CloseWrite()
	frames := frameReader{stream: stream, number: number}
	for {
		kind, payload, err := frames.next()
		if err == io.EOF {
			return nil
		}
		if err != nil {
			return err
		}
		switch kind {
		case "data":
			if _, err := conn.Write(payload); err != nil {
				// The client stopped reading; what the daemon still sends is dropped.
				io.Copy(io.Discard, stream)
				return nil
			}
		case "close":
			return nil
		}
	}
}

// frameReader reads the daemon's stream frames on one stream into a buffer it reuses.
type frameReader struct {
	stream *yamux.Stream
	number uint32
	buf    []byte
}

// next is the next frame's kind and payload (valid until the next call); io.EOF when the
// stream ended.
func (f *frameReader) next() (string, []byte, error) {
	var head [4]byte
	if _, err := io.ReadFull(f.stream, head[:]); err != nil {
		return "", nil, io.EOF
	}
	length := binary.BigEndian.Uint32(head[:])
	if length < 4 || length > forwardFrameCap {
		return "", nil, fmt.Errorf("frame of %d bytes", length)
	}
	if cap(f.buf) < int(length) {
		f.buf = make([]byte, length)
	}
	body := f.buf[:length]
	if _, err := io.ReadFull(f.stream, body); err != nil {
		return "", nil, io.EOF
	}
	hl := binary.LittleEndian.Uint32(body)
	if int(hl) > len(body)-4 {
		return "", nil, errors.New("bad header length")
	}
	var h frameHeader
	if err := json.Unmarshal(body[4:4+hl], &h); err != nil {
		return "", nil, err
	}
	if h.Stream != f.number {
		return "", nil, fmt.Errorf("frame for stream %d on stream %d", h.Stream, f.number)
	}
	return h.Kind, body[4+hl:], nil
}

// pump moves bytes on one "http" stream to a workspace whose server sinks (up) or sources
// (down) them, the relay itself the other end: up sends `total` bytes (whole Data frames of
// forwardChunk bytes, sixteen to a write) and a Close, then waits for the daemon's Close; down
// sends a Close at once and counts Data bytes until the daemon's Close. It returns the payload
// bytes carried and the time from opening the stream to the daemon's Close.
func pump(session *yamux.Session, workspace string, up bool, total int) (int, time.Duration, error) {
	start := time.Now()
	stream, err := session.OpenStream()
	if err != nil {
		return 0, 0, err
	}
	defer stream.Close()
	number := forwardNumbers.Add(1)
	open := fmt.Sprintf(`{"workspace":"%s","channel":"http"}`, workspace)
	if _, err := stream.Write(encodeFrame(number, "open", []byte(open))); err != nil {
		return 0, 0, err
	}
	if up {
		one := encodeFrame(number, "data", make([]byte, forwardChunk))
		batch := make([]byte, 0, 16*len(one))
		for i := 0; i < 16; i++ {
			batch = append(batch, one...)
		}
		for frames := total / forwardChunk; frames > 0; {
			n := frames
			if n > 16 {
				n = 16
			}
			if _, err := stream.Write(batch[:n*len(one)]); err != nil {
				return 0, 0, err
			}
			frames -= n
		}
	}
	if _, err := stream.Write(encodeFrame(number, "close", nil)); err != nil {
		return 0, 0, err
	}
	frames := frameReader{stream: stream, number: number}
	carried := 0
	for {
		kind, payload, err := frames.next()
		if err != nil {
			return 0, 0, fmt.Errorf("no Close from the daemon: %v", err)
		}
		if kind == "close" {
			break
		}
		if kind == "data" {
			carried += len(payload)
		}
	}
	if up {
		carried = total / forwardChunk * forwardChunk
	}
	return carried, time.Since(start), nil
}
