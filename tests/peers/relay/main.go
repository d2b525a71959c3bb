// A relay for tests: accepts the daemon's WebSocket connection (ws:// and, with -tls-dir,
// wss:// under a CA it generates), runs the relay side of the session handshake, then serves
// Yamux in the server role. A test steers it with lines on standard input and reads what
// happened as lines on standard output.
//
// Standard output:
//
//	LISTEN ws <addr>           once at start
//	LISTEN wss <addr>          once at start, with -tls-dir (the CA is <dir>/ca.pem)
//	EVENT <name> <args...>     as things happen (see the event calls below)
//	OK <command>               after each command line was handled
//	ERR <command> <text>       for a command that failed
//
// Standard input, one command per line:
//
//	script <name>              the behaviour for the next connections (see scripts.go)
//	quit                       exit at once
//
// Flags: -listen <addr> serves ws:// on that address (default 127.0.0.1:0, a free port; a
// relay restarted on the address of a killed one takes it over at once, as Go's listeners set
// SO_REUSEADDR); -script <name> is the behaviour from the first connection on.
package main

import (
	"bufio"
	"crypto/ed25519"
	"flag"
	"fmt"
	"io"
	"log"
	"net"
	"net/http"
	"os"
	"strings"
	"sync"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// sessionPrefix is the signature-context prefix of the session handshake: 27 printable ASCII
// characters and a zero byte, the same constant as the daemon's.
const sessionPrefix = "ostreld-relay-session-auth1\x00"

// capBytes is the largest body of a handshake frame.
const capBytes = 65536

var (
	outMu sync.Mutex
	out   = bufio.NewWriter(os.Stdout)
)

// emit writes one line on standard output at once.
func emit(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

func event(name string, args ...string) {
	if len(args) == 0 {
		emit("EVENT %s", name)
		return
	}
	emit("EVENT %s %s", name, strings.Join(args, " "))
}

// relay is the state shared by every connection.
type relay struct {
	mu     sync.Mutex
	script string
	// sessions holds the Yamux sessions of accepted daemons, newest last.
	sessions []*yamux.Session
}

func (r *relay) currentScript() string {
	r.mu.Lock()
	defer r.mu.Unlock()
	return r.script
}

var upgrader = websocket.Upgrader{
	CheckOrigin:     func(*http.Request) bool { return true },
	ReadBufferSize:  64 * 1024,
	WriteBufferSize: 64 * 1024,
}

func (r *relay) serveHTTP(w http.ResponseWriter, req *http.Request) {
	script := r.currentScript()
	if strings.HasPrefix(script, "http-") {
		code := 403
		fmt.Sscanf(script, "http-%d", &code)
		http.Error(w, "refused by script", code)
		event("http-refused", fmt.Sprint(code))
		return
	}
	ws, err := upgrader.Upgrade(w, req, nil)
	if err != nil {
		event("upgrade-failed", quote(err.Error()))
		return
	}
	event("connected", req.URL.RequestURI())
	go r.serveConn(ws, script)
}

func (r *relay) serveConn(ws *websocket.Conn, script string) {
	ws.SetPongHandler(func(data string) error {
		event("pong", quote(data))
		return nil
	})
	conn := newWsConn(ws)
	defer conn.Close()
	s, ok := scripts[script]
	if !ok {
		event("unknown-script", script)
		return
	}
	daemonID, done := s(conn)
	if !done {
		// The script ended the connection itself; wait until the daemon lets go.
		io.Copy(io.Discard, conn)
		event("closed")
		return
	}
	cfg := yamux.DefaultConfig()
	cfg.EnableKeepAlive = false
	cfg.LogOutput = io.Discard
	session, err := yamux.Server(conn, cfg)
	if err != nil {
		event("yamux-failed", quote(err.Error()))
		return
	}
	r.mu.Lock()
	r.sessions = append(r.sessions, session)
	r.mu.Unlock()
	event("session", daemonID)
	conn.startOpened(session)
	for {
		stream, err := session.AcceptStream()
		if err != nil {
			event("session-closed", daemonID)
			return
		}
		event("stream", fmt.Sprint(stream.StreamID()))
		if onStream != nil && onStream(conn, session, stream) {
			continue
		}
		go func() {
			// Streams the daemon opens are echoed back.
			io.Copy(stream, stream)
			stream.Close()
		}()
	}
}

// onStream, when set, may take a stream the daemon opened instead of the echo; it returns
// whether it did.
var onStream func(c *wsConn, session *yamux.Session, stream *yamux.Stream) bool

func quote(s string) string { return fmt.Sprintf("%q", s) }

func verify(hello *helloRecord, nonce []byte, signature []byte, prefix string) bool {
	if len(hello.PubkeyBytes) != ed25519.PublicKeySize || len(signature) != ed25519.SignatureSize {
		return false
	}
	id, err := parseUUID(hello.DaemonID)
	if err != nil {
		return false
	}
	message := make([]byte, 0, 76)
	message = append(message, prefix...)
	message = append(message, id[:]...)
	message = append(message, nonce...)
	return ed25519.Verify(ed25519.PublicKey(hello.PubkeyBytes), message, signature)
}

func main() {
	tlsDir := flag.String("tls-dir", "", "serve wss:// too, with a CA and certificate made here")
	tlsNames := flag.String("tls-names", "localhost,127.0.0.1,::1", "names of the server certificate")
	listen := flag.String("listen", "127.0.0.1:0", "address of the ws:// listener")
	script := flag.String("script", "ok", "the behaviour for the first connections")
	flag.Parse()
	if _, ok := scripts[*script]; !ok && !strings.HasPrefix(*script, "http-") {
		fmt.Fprintln(os.Stderr, "no script", *script)
		os.Exit(2)
	}

	r := &relay{script: *script}
	mux := http.NewServeMux()
	mux.HandleFunc("/", r.serveHTTP)

	plain, err := net.Listen("tcp", *listen)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	// The daemon's aborted TLS handshakes are part of the tests, not news.
	server := &http.Server{Handler: mux, ErrorLog: log.New(io.Discard, "", 0)}
	go server.Serve(plain)
	emit("LISTEN ws %s", plain.Addr())

	if *tlsDir != "" {
		listener, err := listenTLS(*tlsDir, strings.Split(*tlsNames, ","))
		if err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(1)
		}
		go server.Serve(listener)
		emit("LISTEN wss %s", listener.Addr())
	}

	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		fields := strings.Fields(in.Text())
		if len(fields) == 0 {
			continue
		}
		cmd, ok := commands[fields[0]]
		if !ok {
			emit("ERR %s unknown command", fields[0])
			continue
		}
		if err := cmd(r, fields[1:]); err != nil {
			emit("ERR %s %s", fields[0], err)
			continue
		}
		emit("OK %s", fields[0])
	}
	// Standard input closed: the test is gone.
	os.Exit(0)
}

// commands are the lines a test may send; add new ones here.
var commands = map[string]func(r *relay, args []string) error{
	"script": func(r *relay, args []string) error {
		if len(args) != 1 {
			return fmt.Errorf("usage: script <name>")
		}
		if _, ok := scripts[args[0]]; !ok && !strings.HasPrefix(args[0], "http-") {
			return fmt.Errorf("no script %s", args[0])
		}
		r.mu.Lock()
		r.script = args[0]
		r.mu.Unlock()
		return nil
	},
	"quit": func(r *relay, args []string) error {
		os.Exit(0)
		return nil
	},
}
