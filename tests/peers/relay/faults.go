package main

// Misbehaviours for fault tests: a relay that stops reading one data stream or the whole
// connection, and transfers checked against a file as they arrive (nothing is kept in memory,
// so many large transfers can run at once).
//
// Events:
//
//	EVENT fetch-first <name>                         the first Data frame of fetch <name>
//	EVENT fetch-done <name> <verdict> <body-bytes> <closes> <frames-after-close> <detail>
//	                                                 fetch <name> ended; verdict "complete"
//	                                                 (status 200 and the whole file), "prefix"
//	                                                 (a proper prefix of it) or "bad"
//
// Commands (on the newest scripted session):
//
//	pause <name>                                     stop reading data stream <name>
//	resume <name>                                    read it again
//	stall                                            stop reading the WebSocket connection
//	unstall                                          read it again
//	fetch <name> <stream> <workspace> <path> <file>  GET /<path> over a new "http" stream and
//	                                                 compare the body with <file>; after the
//	                                                 daemon's Close the relay sends its own and
//	                                                 reads on until the stream ends

import (
	"bufio"
	"bytes"
	"errors"
	"fmt"
	"io"
	"os"
	"strconv"
	"sync"
)

// gate blocks wait() while it is closed; the zero value is open.
type gate struct {
	mu sync.Mutex
	ch chan struct{}
}

func (g *gate) close() {
	g.mu.Lock()
	defer g.mu.Unlock()
	if g.ch == nil {
		g.ch = make(chan struct{})
	}
}

func (g *gate) open() {
	g.mu.Lock()
	defer g.mu.Unlock()
	if g.ch != nil {
		close(g.ch)
		g.ch = nil
	}
}

func (g *gate) wait() {
	g.mu.Lock()
	ch := g.ch
	g.mu.Unlock()
	if ch != nil {
		<-ch
	}
}

func init() {
	commands["pause"] = func(r *relay, args []string) error {
		if len(args) != 1 {
			return errors.New("usage: pause <name>")
		}
		ds, err := dataStreamNamed(args[0])
		if err != nil {
			return err
		}
		ds.reading.close()
		return nil
	}
	commands["resume"] = func(r *relay, args []string) error {
		if len(args) != 1 {
			return errors.New("usage: resume <name>")
		}
		ds, err := dataStreamNamed(args[0])
		if err != nil {
			return err
		}
		ds.reading.open()
		return nil
	}
	commands["stall"] = func(r *relay, args []string) error {
		cs, err := currentSession()
		if err != nil {
			return err
		}
		cs.conn.reading.close()
		return nil
	}
	commands["unstall"] = func(r *relay, args []string) error {
		cs, err := currentSession()
		if err != nil {
			return err
		}
		cs.conn.reading.open()
		return nil
	}
	commands["fetch"] = func(r *relay, args []string) error {
		if len(args) != 5 {
			return errors.New("usage: fetch <name> <stream> <workspace> <path> <file>")
		}
		n, err := strconv.ParseUint(args[1], 10, 32)
		if err != nil {
			return err
		}
		want, err := os.Open(args[4])
		if err != nil {
			return err
		}
		cs, err := currentSession()
		if err != nil {
			want.Close()
			return err
		}
		s, err := cs.session.OpenStream()
		if err != nil {
			want.Close()
			return err
		}
		ds := &dataStream{name: args[0], number: uint32(n), stream: s}
		open := fmt.Sprintf(`{"workspace":"%s","channel":"http"}`, args[2])
		req := fmt.Sprintf("GET /%s HTTP/1.0\r\n\r\n", args[3])
		if _, err := s.Write(encodeFrame(ds.number, "open", []byte(open))); err != nil {
			want.Close()
			return err
		}
		if _, err := s.Write(encodeFrame(ds.number, "data", []byte(req))); err != nil {
			want.Close()
			return err
		}
		ctl.mu.Lock()
		ctl.streams[args[0]] = ds
		ctl.mu.Unlock()
		go fetch(ds, want)
		return nil
	}
}

// bodyCheck compares an HTTP/1.0 reply's body with a file as the bytes arrive.
type bodyCheck struct {
	want   *bufio.Reader
	head   []byte
	inBody bool
	body   int64
	bad    string
	chunk  []byte
}

func (b *bodyCheck) add(p []byte) {
	if b.bad != "" {
		return
	}
	if !b.inBody {
		b.head = append(b.head, p...)
		end := bytes.Index(b.head, []byte("\r\n\r\n"))
		if end < 0 {
			if len(b.head) > 65536 {
				b.bad = "no end of the reply head"
			}
			return
		}
		if !bytes.HasPrefix(b.head, []byte("HTTP/1.0 200")) {
			b.bad = fmt.Sprintf("reply %q", firstBytes(b.head))
			return
		}
		b.inBody = true
		p = b.head[end+4:]
	}
	if cap(b.chunk) < len(p) {
		b.chunk = make([]byte, len(p))
	}
	got := b.chunk[:len(p)]
	if _, err := io.ReadFull(b.want, got); err != nil {
		b.bad = fmt.Sprintf("body longer than the file at byte %d", b.body)
		return
	}
	if !bytes.Equal(got, p) {
		b.bad = fmt.Sprintf("body differs from the file within bytes %d..%d", b.body, b.body+int64(len(p)))
		return
	}
	b.body += int64(len(p))
}

func (b *bodyCheck) verdict() string {
	if b.bad != "" || !b.inBody {
		return "bad"
	}
	if _, err := b.want.ReadByte(); err == io.EOF {
		return "complete"
	}
	return "prefix"
}

func fetch(ds *dataStream, want *os.File) {
	defer want.Close()
	check := &bodyCheck{want: bufio.NewReaderSize(want, 1<<20)}
	closes, after := 0, 0
	first := true
	reason := ""
	for {
		ds.reading.wait()
		h, payload, err := decodeFrame(ds.stream)
		if err != nil {
			reason = err.Error()
			break
		}
		if closes > 0 {
			after++
		}
		switch h.Kind {
		case "data":
			if first {
				first = false
				event("fetch-first", ds.name)
			}
			if len(payload) > 16384 {
				check.bad = fmt.Sprintf("data frame of %d bytes", len(payload))
			}
			if h.Stream != ds.number {
				check.bad = fmt.Sprintf("frame for stream %d on stream %d", h.Stream, ds.number)
			}
			check.add(payload)
		case "close":
			closes++
			if closes == 1 {
				ds.stream.Write(encodeFrame(ds.number, "close", nil))
			}
		}
	}
	verdict := check.verdict()
	detail := check.bad
	if detail == "" {
		detail = reason
	}
	event("fetch-done", ds.name, verdict, fmt.Sprint(check.body), fmt.Sprint(closes),
		fmt.Sprint(after), quote(detail))
}
