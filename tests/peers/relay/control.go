package main

// The scripted relay: with "script control" the relay accepts the daemon, treats the first
// stream the daemon opens as the control stream, reports every control frame it reads, and
// lets the test send control messages and open data streams on command.
//
// Events:
//
//	EVENT control-open <daemon>                      the daemon opened its control stream
//	EVENT ctl <kind> <stream> <ms> <payload>         a control frame (ms since the relay started)
//	EVENT control-end <reason>                       the control stream ended
//	EVENT dframe <name> <kind> <stream> <len>        a frame on data stream <name>
//	EVENT dend <name> <data-bytes> <reason>          data stream <name> ended
//	EVENT soak-done <ok> <bad> <first-failure>       the soak loop finished
//
// Commands (on the newest scripted session):
//
//	ctl <kind> <stream> <payload|->                  one frame on the control stream
//	ctl-close                                        close (FIN) the control stream
//	drop                                             close the whole Yamux session
//	open <name> <kind> <stream> <payload|->          open a data stream with one first frame
//	send <name> <kind> <go-quoted-payload>           one frame on data stream <name>
//	sendfile <name> <path> <chunk>                   the file as Data frames of <chunk> bytes
//	fin <name>                                       half-close (FIN) data stream <name>
//	save <name> <path>                               write the Data bytes received so far
//	soak <workspace> <dir> <count> <parallel> <seed> GET random files of <dir> over "http"

import (
	"bytes"
	"encoding/binary"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"os"
	"path/filepath"
	"strconv"
	"strings"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

var started = time.Now()

type dataStream struct {
	name   string
	number uint32
	stream *yamux.Stream
	mu     sync.Mutex
	data   []byte
	// reading is closed while the relay reads nothing of this stream (the "pause" command).
	reading gate
}

type ctlSession struct {
	daemon  string
	conn    *wsConn
	session *yamux.Session
	writeMu sync.Mutex
	control *yamux.Stream
}

var ctl = struct {
	mu       sync.Mutex
	scripted map[*wsConn]*ctlSession
	current  *ctlSession
	streams  map[string]*dataStream
}{scripted: map[*wsConn]*ctlSession{}, streams: map[string]*dataStream{}}

// encodeFrame is one stream frame: u32 big-endian length, then the codec's frame (u32
// little-endian header length, header JSON, payload).
func encodeFrame(stream uint32, kind string, payload []byte) []byte {
	header := fmt.Sprintf(`{"stream":%d,"kind":"%s"}`, stream, kind)
	body := make([]byte, 4, 4+len(header)+len(payload))
	binary.LittleEndian.PutUint32(body, uint32(len(header)))
	body = append(body, header...)
	body = append(body, payload...)
	out := make([]byte, 4, 4+len(body))
	binary.BigEndian.PutUint32(out, uint32(len(body)))
	return append(out, body...)
}

type frameHeader struct {
	Stream uint32 `json:"stream"`
	Kind   string `json:"kind"`
}

func decodeFrame(r io.Reader) (frameHeader, []byte, error) {
	var h frameHeader
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return h, nil, err
	}
	body := make([]byte, binary.BigEndian.Uint32(head[:]))
	if _, err := io.ReadFull(r, body); err != nil {
		return h, nil, err
	}
	if len(body) < 4 {
		return h, nil, errors.New("short frame")
	}
	hl := binary.LittleEndian.Uint32(body)
	if int(hl) > len(body)-4 {
		return h, nil, errors.New("bad header length")
	}
	if err := json.Unmarshal(body[4:4+hl], &h); err != nil {
		return h, nil, err
	}
	return h, body[4+hl:], nil
}

func payloadArg(s string) []byte {
	if s == "-" {
		return nil
	}
	return []byte(s)
}

func init() {
	scripts["control"] = func(c *wsConn) (string, bool) {
		hello, ok := standard(c, sendOrReport(c))
		if !ok {
			return "", false
		}
		ctl.mu.Lock()
		ctl.scripted[c] = &ctlSession{daemon: hello.DaemonID, conn: c}
		ctl.mu.Unlock()
		return accept(c, hello.DaemonID, "org-test")
	}
	onStream = func(c *wsConn, session *yamux.Session, stream *yamux.Stream) bool {
		ctl.mu.Lock()
		cs, ok := ctl.scripted[c]
		if !ok || cs.control != nil {
			ctl.mu.Unlock()
			return false
		}
		cs.session = session
		cs.control = stream
		ctl.current = cs
		ctl.mu.Unlock()
		event("control-open", cs.daemon)
		go readControl(stream)
		return true
	}

	commands["ctl"] = func(r *relay, args []string) error {
		if len(args) < 3 {
			return errors.New("usage: ctl <kind> <stream> <payload>")
		}
		n, err := strconv.ParseUint(args[1], 10, 32)
		if err != nil {
			return err
		}
		cs, err := currentSession()
		if err != nil {
			return err
		}
		cs.writeMu.Lock()
		defer cs.writeMu.Unlock()
		_, err = cs.control.Write(encodeFrame(uint32(n), args[0], payloadArg(strings.Join(args[2:], " "))))
		return err
	}
	commands["ctl-close"] = func(r *relay, args []string) error {
		cs, err := currentSession()
		if err != nil {
			return err
		}
		return cs.control.Close()
	}
	commands["drop"] = func(r *relay, args []string) error {
		cs, err := currentSession()
		if err != nil {
			return err
		}
		return cs.session.Close()
	}
	commands["open"] = func(r *relay, args []string) error {
		if len(args) < 4 {
			return errors.New("usage: open <name> <kind> <stream> <payload>")
		}
		n, err := strconv.ParseUint(args[2], 10, 32)
		if err != nil {
			return err
		}
		ds, err := openDataStream(args[0], uint32(n),
			encodeFrame(uint32(n), args[1], payloadArg(strings.Join(args[3:], " "))))
		if err != nil {
			return err
		}
		go readData(ds)
		return nil
	}
	commands["send"] = func(r *relay, args []string) error {
		if len(args) < 3 {
			return errors.New("usage: send <name> <kind> <quoted payload>")
		}
		ds, err := dataStreamNamed(args[0])
		if err != nil {
			return err
		}
		payload, err := strconv.Unquote(strings.Join(args[2:], " "))
		if err != nil {
			return err
		}
		_, err = ds.stream.Write(encodeFrame(ds.number, args[1], []byte(payload)))
		return err
	}
	commands["sendfile"] = func(r *relay, args []string) error {
		if len(args) != 3 {
			return errors.New("usage: sendfile <name> <path> <chunk>")
		}
		ds, err := dataStreamNamed(args[0])
		if err != nil {
			return err
		}
		content, err := os.ReadFile(args[1])
		if err != nil {
			return err
		}
		chunk, err := strconv.Atoi(args[2])
		if err != nil || chunk <= 0 {
			return errors.New("bad chunk size")
		}
		for len(content) > 0 {
			n := chunk
			if n > len(content) {
				n = len(content)
			}
			if _, err := ds.stream.Write(encodeFrame(ds.number, "data", content[:n])); err != nil {
				return err
			}
			content = content[n:]
		}
		return nil
	}
	commands["fin"] = func(r *relay, args []string) error {
		if len(args) != 1 {
			return errors.New("usage: fin <name>")
		}
		ds, err := dataStreamNamed(args[0])
		if err != nil {
			return err
		}
		return ds.stream.Close()
	}
	commands["save"] = func(r *relay, args []string) error {
		if len(args) != 2 {
			return errors.New("usage: save <name> <path>")
		}
		ds, err := dataStreamNamed(args[0])
		if err != nil {
			return err
		}
		ds.mu.Lock()
		defer ds.mu.Unlock()
		return os.WriteFile(args[1], ds.data, 0o644)
	}
	commands["soak"] = func(r *relay, args []string) error {
		if len(args) != 5 {
			return errors.New("usage: soak <workspace> <dir> <count> <parallel> <seed>")
		}
		count, err1 := strconv.Atoi(args[2])
		parallel, err2 := strconv.Atoi(args[3])
		seed, err3 := strconv.ParseInt(args[4], 10, 64)
		if err1 != nil || err2 != nil || err3 != nil || parallel <= 0 {
			return errors.New("bad soak numbers")
		}
		cs, err := currentSession()
		if err != nil {
			return err
		}
		go soak(cs, args[0], args[1], count, parallel, seed)
		return nil
	}
}

// openDataStream opens a stream on the current session, writes `frames` on it and names it.
func openDataStream(name string, number uint32, frames ...[]byte) (*dataStream, error) {
	cs, err := currentSession()
	if err != nil {
		return nil, err
	}
	s, err := cs.session.OpenStream()
	if err != nil {
		return nil, err
	}
	for _, f := range frames {
		if _, err := s.Write(f); err != nil {
			return nil, err
		}
	}
	ds := &dataStream{name: name, number: number, stream: s}
	ctl.mu.Lock()
	ctl.streams[name] = ds
	ctl.mu.Unlock()
	return ds, nil
}

func currentSession() (*ctlSession, error) {
	ctl.mu.Lock()
	defer ctl.mu.Unlock()
	if ctl.current == nil {
		return nil, errors.New("no control session")
	}
	return ctl.current, nil
}

func dataStreamNamed(name string) (*dataStream, error) {
	ctl.mu.Lock()
	defer ctl.mu.Unlock()
	ds, ok := ctl.streams[name]
	if !ok {
		return nil, fmt.Errorf("no data stream %s", name)
	}
	return ds, nil
}

func readControl(s *yamux.Stream) {
	for {
		h, payload, err := decodeFrame(s)
		if err != nil {
			event("control-end", quote(err.Error()))
			return
		}
		ms := time.Since(started).Milliseconds()
		event("ctl", h.Kind, fmt.Sprint(h.Stream), fmt.Sprint(ms), string(payload))
	}
}

func readData(ds *dataStream) {
	total := 0
	for {
		ds.reading.wait()
		h, payload, err := decodeFrame(ds.stream)
		if err != nil {
			event("dend", ds.name, fmt.Sprint(total), quote(err.Error()))
			return
		}
		if h.Kind == "data" {
			total += len(payload)
			ds.mu.Lock()
			ds.data = append(ds.data, payload...)
			ds.mu.Unlock()
		}
		event("dframe", ds.name, h.Kind, fmt.Sprint(h.Stream), fmt.Sprint(len(payload)))
	}
}

// soakOne fetches one file over a fresh "http" stream and checks it byte for byte, or asks
// for health.
func soakOne(cs *ctlSession, workspace string, number uint32, file string, want []byte, health bool) error {
	s, err := cs.session.OpenStream()
	if err != nil {
		return err
	}
	defer s.Close()
	channel := "http"
	if health {
		channel = "health"
	}
	open := fmt.Sprintf(`{"workspace":"%s","channel":"%s"}`, workspace, channel)
	if _, err := s.Write(encodeFrame(number, "open", []byte(open))); err != nil {
		return err
	}
	if !health {
		req := fmt.Sprintf("GET /%s HTTP/1.0\r\n\r\n", file)
		if _, err := s.Write(encodeFrame(number, "data", []byte(req))); err != nil {
			return err
		}
	}
	var got bytes.Buffer
	for {
		h, payload, err := decodeFrame(s)
		if err != nil {
			if health && got.Len() > 0 {
				break
			}
			return fmt.Errorf("stream %d ended early: %v", number, err)
		}
		if h.Stream != number {
			return fmt.Errorf("frame for stream %d on stream %d", h.Stream, number)
		}
		if h.Kind == "close" {
			break
		}
		if h.Kind == "data" {
			if len(payload) > 16384 {
				return fmt.Errorf("data frame of %d bytes", len(payload))
			}
			got.Write(payload)
			if health {
				break
			}
		}
	}
	if health {
		if !strings.Contains(got.String(), `"ok":true`) {
			return fmt.Errorf("bad health reply %q", got.String())
		}
		return nil
	}
	s.Write(encodeFrame(number, "close", nil))
	parts := bytes.SplitN(got.Bytes(), []byte("\r\n\r\n"), 2)
	if len(parts) != 2 || !bytes.HasPrefix(parts[0], []byte("HTTP/1.0 200")) {
		return fmt.Errorf("bad reply for %s: %q", file, firstBytes(got.Bytes()))
	}
	if !bytes.Equal(parts[1], want) {
		return fmt.Errorf("body of %s: %d bytes, want %d", file, len(parts[1]), len(want))
	}
	return nil
}

func firstBytes(b []byte) []byte {
	if len(b) > 80 {
		return b[:80]
	}
	return b
}

func soak(cs *ctlSession, workspace, dir string, count, parallel int, seed int64) {
	entries, err := os.ReadDir(dir)
	if err != nil || len(entries) == 0 {
		event("soak-done", "0", fmt.Sprint(count), quote(fmt.Sprint("no files: ", err)))
		return
	}
	files := map[string][]byte{}
	names := []string{}
	for _, e := range entries {
		content, err := os.ReadFile(filepath.Join(dir, e.Name()))
		if err == nil {
			files[e.Name()] = content
			names = append(names, e.Name())
		}
	}
	prefix := filepath.Base(dir)
	rng := rand.New(rand.NewSource(seed))
	type job struct {
		number uint32
		name   string
		health bool
	}
	jobs := make(chan job)
	var mu sync.Mutex
	ok, bad := 0, 0
	first := ""
	var wg sync.WaitGroup
	for w := 0; w < parallel; w++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for j := range jobs {
				err := soakOne(cs, workspace, j.number, prefix+"/"+j.name, files[j.name], j.health)
				mu.Lock()
				if err != nil {
					bad++
					if first == "" {
						first = err.Error()
					}
				} else {
					ok++
				}
				mu.Unlock()
			}
		}()
	}
	for i := 0; i < count; i++ {
		name := names[rng.Intn(len(names))]
		jobs <- job{number: uint32(1000 + i), name: name, health: i%10 == 9}
	}
	close(jobs)
	wg.Wait()
	event("soak-done", fmt.Sprint(ok), fmt.Sprint(bad), quote(first))
}
