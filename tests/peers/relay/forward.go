package main

// Local TCP clients through the tunnel, as a relay in production carries a user's connection:
// every connection accepted on the forward listener becomes one "http" data stream to a
// workspace, opened by the relay on the newest session. The client's bytes go out as Data
// frames of at most 16384 payload bytes; the daemon's Data frames come back as the client's
// input. The client's end of input sends a Close frame; the daemon's Close ends the client's
// input. The connection and the stream are released once both directions have ended.
//
// Events:
//
//	EVENT forwarding <addr>                          the forward listener is up
//	EVENT forward-failed <text>                      one forwarded connection failed
//
// Commands:
//
//	forward <workspace> <listen-addr>                listen on <listen-addr> (port 0: a free
//	                                                 one) and forward each connection

import (
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"net"
	"sync"
	"sync/atomic"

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
	var head [4]byte
	buf := make([]byte, 0, 8+256+forwardChunk)
	for {
		if _, err := io.ReadFull(stream, head[:]); err != nil {
			return nil
		}
		length := binary.BigEndian.Uint32(head[:])
		if length < 4 || length > forwardFrameCap {
			return fmt.Errorf("frame of %d bytes", length)
		}
		if cap(buf) < int(length) {
			buf = make([]byte, length)
		}
		body := buf[:length]
		if _, err := io.ReadFull(stream, body); err != nil {
			return nil
		}
		hl := binary.LittleEndian.Uint32(body)
		if int(hl) > len(body)-4 {
			return errors.New("bad header length")
		}
		var h frameHeader
		if err := json.Unmarshal(body[4:4+hl], &h); err != nil {
			return err
		}
		if h.Stream != number {
			return fmt.Errorf("frame for stream %d on stream %d", h.Stream, number)
		}
		switch h.Kind {
		case "data":
			if _, err := conn.Write(body[4+hl:]); err != nil {
				// The client stopped reading; what the daemon still sends is dropped.
				io.Copy(io.Discard, stream)
				return nil
			}
		case "close":
			return nil
		}
	}
}
