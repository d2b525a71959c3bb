// yamuxpeer is an independent Yamux endpoint (hashicorp/yamux) for interoperability tests.
//
// It speaks over one loopback TCP connection, as Yamux client or server, and plays one scenario
// given on the command line. With -connect it dials that address; without, it listens on
// 127.0.0.1:0 and prints "addr HOST:PORT" first. It prints "ok" when its side of the scenario
// succeeded and "fail: ..." (exit status 1) when it did not.
package main

import (
	"bytes"
	"flag"
	"fmt"
	"io"
	"io/ioutil"
	"log"
	"net"
	"os"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

// pattern is the deterministic content both sides generate for stream `seed`.
func pattern(seed, n int) []byte {
	b := make([]byte, n)
	x := uint32(seed)*2654435761 + 1
	for i := range b {
		x = x*1664525 + 1013904223
		b[i] = byte(x >> 24)
	}
	return b
}

func fail(format string, args ...interface{}) {
	fmt.Printf("fail: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	role := flag.String("role", "server", "yamux role: client or server")
	connect := flag.String("connect", "", "address to dial; listen when empty")
	scenario := flag.String("scenario", "echo", "echo, open, halfclose, rst, slowread, ping, bench-send, bench-echo")
	streams := flag.Int("streams", 1, "streams for open")
	size := flag.Int("size", 1<<20, "bytes per stream")
	flag.Parse()

	var conn net.Conn
	var err error
	if *connect != "" {
		conn, err = net.Dial("tcp", *connect)
		if err != nil {
			fail("dial: %v", err)
		}
	} else {
		ln, err := net.Listen("tcp", "127.0.0.1:0")
		if err != nil {
			fail("listen: %v", err)
		}
		fmt.Printf("addr %s\n", ln.Addr().String())
		conn, err = ln.Accept()
		if err != nil {
			fail("accept: %v", err)
		}
		ln.Close()
	}

	cfg := yamux.DefaultConfig()
	cfg.LogOutput = ioutil.Discard
	if os.Getenv("YAMUXPEER_LOG") != "" {
		cfg.LogOutput = os.Stderr
	}
	var sess *yamux.Session
	if *role == "client" {
		sess, err = yamux.Client(conn, cfg)
	} else {
		sess, err = yamux.Server(conn, cfg)
	}
	if err != nil {
		fail("session: %v", err)
	}

	switch *scenario {
	case "echo":
		// Echo every stream the other side opens until the session ends.
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				break
			}
			go func(s *yamux.Stream) {
				io.Copy(s, s)
				s.Close()
			}(s)
		}
		fmt.Println("ok")
	case "open":
		// Open streams, send each its pattern, close our side, expect it echoed back.
		var wg sync.WaitGroup
		errs := make(chan string, *streams)
		for i := 0; i < *streams; i++ {
			s, err := sess.OpenStream()
			if err != nil {
				fail("open %d: %v", i, err)
			}
			wg.Add(1)
			go func(i int, s *yamux.Stream) {
				defer wg.Done()
				want := pattern(i, *size)
				go s.Write(want)
				// This yamux reads nothing more once its own side is closed, so close only after
				// the whole echo is in; the other side's FIN must follow ours.
				got := make([]byte, *size)
				if _, err := io.ReadFull(s, got); err != nil || !bytes.Equal(got, want) {
					errs <- fmt.Sprintf("stream %d: echo differs, err %v", i, err)
					return
				}
				s.Close()
				if rest, err := ioutil.ReadAll(s); err != nil || len(rest) != 0 {
					errs <- fmt.Sprintf("stream %d: %d bytes after the echo, err %v", i, len(rest), err)
				}
			}(i, s)
		}
		wg.Wait()
		close(errs)
		for e := range errs {
			fail("%s", e)
		}
		fmt.Println("ok")
	case "halfclose":
		// Our stream: read the other side's data to its FIN, then answer on the same stream.
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		got, err := ioutil.ReadAll(s)
		if err != nil || !bytes.Equal(got, pattern(1, len(got))) {
			fail("half-closed read: %d bytes, err %v", len(got), err)
		}
		fmt.Fprintf(s, "got %d", len(got))
		s.Close()
		// Theirs: we send and close our side, they answer after our FIN.
		t, err := sess.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		t.Write(pattern(2, 100000))
		t.Close()
		// This yamux only returns what is already buffered once its own side is closed, so
		// poll for the answer the other side sends after our FIN.
		want := "got 100000"
		var reply []byte
		buf := make([]byte, 64)
		for deadline := time.Now().Add(10 * time.Second); len(reply) < len(want) && time.Now().Before(deadline); {
			n, err := t.Read(buf)
			reply = append(reply, buf[:n]...)
			if err != nil && err != io.EOF {
				fail("read reply: %v", err)
			}
			if n == 0 {
				time.Sleep(2 * time.Millisecond)
			}
		}
		if string(reply) != want {
			fail("reply %q", reply)
		}
		fmt.Println("ok")
	case "rst":
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		buf := make([]byte, 5)
		if _, err := io.ReadFull(s, buf); err != nil || string(buf) != "hello" {
			fail("read hello: %v", err)
		}
		// This yamux drops buffered data on a reset, so the other side resets only after this.
		s.Write([]byte("ready"))
		_, err = s.Read(buf)
		if err == nil || !strings.Contains(err.Error(), "reset") {
			fail("expected a reset, got %v", err)
		}
		fmt.Println("ok")
	case "slowread":
		// Read slowly, so the sender runs out of window again and again.
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		var got bytes.Buffer
		buf := make([]byte, 16*1024)
		for reads := 0; ; reads++ {
			n, err := s.Read(buf)
			got.Write(buf[:n])
			if err == io.EOF {
				break
			}
			if err != nil {
				fail("read: %v", err)
			}
			if reads%8 == 0 {
				time.Sleep(2 * time.Millisecond)
			}
		}
		if !bytes.Equal(got.Bytes(), pattern(3, *size)) {
			fail("slow read: %d bytes, content differs", got.Len())
		}
		fmt.Fprintf(s, "ok")
		s.Close()
		fmt.Println("ok")
	case "ping":
		for i := 0; i < 3; i++ {
			if _, err := sess.Ping(); err != nil {
				fail("ping %d: %v", i, err)
			}
		}
		fmt.Println("ok")
	case "bench-send":
		// Open one stream and send `size` bytes as fast as possible, then wait for "done".
		s, err := sess.OpenStream()
		if err != nil {
			fail("open: %v", err)
		}
		chunk := make([]byte, 256*1024)
		start := time.Now()
		for sent := 0; sent < *size; sent += len(chunk) {
			if _, err := s.Write(chunk); err != nil {
				fail("write: %v", err)
			}
		}
		s.Close()
		ioutil.ReadAll(s)
		log.SetFlags(0)
		fmt.Printf("ok %d\n", time.Since(start).Nanoseconds())
	case "bench-sink":
		// Count the bytes of the one stream the other side opens, answer "done" at its end.
		s, err := sess.AcceptStream()
		if err != nil {
			fail("accept: %v", err)
		}
		n, _ := io.Copy(ioutil.Discard, s)
		fmt.Fprintf(s, "done %d", n)
		s.Close()
		fmt.Println("ok")
	default:
		fail("unknown scenario %q", *scenario)
	}
	sess.Close()
}
