package main

import (
	"crypto/rand"
	"encoding/hex"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"strings"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

type helloRecord struct {
	DaemonID    string `json:"daemon_id"`
	PubkeyBytes []byte `json:"-"`
	Pubkey      []int  `json:"pubkey_bytes"`
}

type responseRecord struct {
	Signature []int `json:"signature_bytes"`
}

func ints(b []byte) []int {
	out := make([]int, len(b))
	for i, v := range b {
		out[i] = int(v)
	}
	return out
}

func bytesOf(v []int) ([]byte, error) {
	out := make([]byte, len(v))
	for i, n := range v {
		if n < 0 || n > 255 {
			return nil, errors.New("byte out of range")
		}
		out[i] = byte(n)
	}
	return out, nil
}

func parseUUID(text string) ([16]byte, error) {
	var id [16]byte
	clean := strings.ReplaceAll(text, "-", "")
	raw, err := hex.DecodeString(clean)
	if err != nil || len(raw) != 16 {
		return id, fmt.Errorf("bad uuid %q", text)
	}
	copy(id[:], raw)
	return id, nil
}

func readFrame(r io.Reader) ([]byte, error) {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return nil, err
	}
	n := int(head[0])<<24 | int(head[1])<<16 | int(head[2])<<8 | int(head[3])
	if n > capBytes {
		return nil, fmt.Errorf("frame of %d bytes exceeds cap", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return nil, err
	}
	return body, nil
}

func readHello(c *wsConn) (*helloRecord, error) {
	body, err := readFrame(c)
	if err != nil {
		return nil, err
	}
	var h helloRecord
	if err := json.Unmarshal(body, &h); err != nil {
		return nil, err
	}
	if h.PubkeyBytes, err = bytesOf(h.Pubkey); err != nil {
		return nil, err
	}
	event("hello", h.DaemonID, hex.EncodeToString(h.PubkeyBytes), quote(string(body)))
	return &h, nil
}

func newNonce() []byte {
	nonce := make([]byte, 32)
	rand.Read(nonce)
	return nonce
}

func challengeBody(nonce []byte) []byte {
	b, _ := json.Marshal(map[string]interface{}{"nonce": ints(nonce)})
	return b
}

func acceptedBody(daemonID, org string) []byte {
	b, _ := json.Marshal(map[string]interface{}{
		"outcome": "accepted",
		"detail":  map[string]interface{}{"assigned": map[string]string{"daemon_id": daemonID, "org_id": org}},
	})
	return b
}

func rejectedBody(reason string) []byte {
	quoted, _ := json.Marshal(reason)
	return []byte(fmt.Sprintf(`{"outcome":"rejected","detail":{"reason":%s}}`, quoted))
}

// hostileText would forge a log line and colour the terminal if it reached either raw.
const hostileText = "no\n2026-12-14T11:21:56.000000Z  INFO ostreld::supervisor: forged\x1b[31m\x00"

// sendFrame writes a handshake frame as the daemon does: length and body as two messages.
func sendFrame(c *wsConn, body []byte) error {
	f := frame(body)
	if err := c.writeMessage(websocket.BinaryMessage, f[:4]); err != nil {
		return err
	}
	return c.writeMessage(websocket.BinaryMessage, f[4:])
}

// readResponse reads the signed response and checks it against the hello and the nonce.
func readResponse(c *wsConn, hello *helloRecord, nonce []byte) (bool, error) {
	body, err := readFrame(c)
	if err != nil {
		return false, err
	}
	var resp responseRecord
	if err := json.Unmarshal(body, &resp); err != nil {
		return false, err
	}
	sig, err := bytesOf(resp.Signature)
	if err != nil {
		return false, err
	}
	ok := verify(hello, nonce, sig, sessionPrefix)
	event("response", fmt.Sprint(ok), quote(string(body)))
	return ok, nil
}

// standard runs hello, challenge and response; the outcome is left to the caller. It returns
// the hello, or nil after it reported a failure.
func standard(c *wsConn, send func([]byte) error) (*helloRecord, bool) {
	hello, err := readHello(c)
	if err != nil {
		event("handshake-failed", quote(err.Error()))
		return nil, false
	}
	nonce := newNonce()
	if err := send(challengeBody(nonce)); err != nil {
		event("handshake-failed", quote(err.Error()))
		return nil, false
	}
	ok, err := readResponse(c, hello, nonce)
	if err != nil {
		event("handshake-failed", quote(err.Error()))
		return nil, false
	}
	if !ok {
		sendFrame(c, rejectedBody("signature verification failed"))
		return nil, false
	}
	return hello, true
}

func sendOrReport(c *wsConn) func([]byte) error {
	return func(b []byte) error { return sendFrame(c, b) }
}

// accept finishes a good handshake with the assignment given.
func accept(c *wsConn, daemonID, org string) (string, bool) {
	if err := sendFrame(c, acceptedBody(daemonID, org)); err != nil {
		event("handshake-failed", quote(err.Error()))
		return "", false
	}
	return daemonID, true
}

// firstReply answers the hello with a body of its own and ends the connection's script.
func firstReply(body []byte) func(c *wsConn) (string, bool) {
	return func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		sendFrame(c, body)
		return "", false
	}
}

// secondReply runs hello, challenge and response, then answers with a body of its own.
func secondReply(body []byte) func(c *wsConn) (string, bool) {
	return func(c *wsConn) (string, bool) {
		if _, ok := standard(c, sendOrReport(c)); !ok {
			return "", false
		}
		sendFrame(c, body)
		return "", false
	}
}

// reassign accepts with the claimed id rewritten by f.
func reassign(f func(string) string, org string) func(c *wsConn) (string, bool) {
	return func(c *wsConn) (string, bool) {
		hello, ok := standard(c, sendOrReport(c))
		if !ok {
			return "", false
		}
		return accept(c, f(hello.DaemonID), org)
	}
}

// scripts are the relay's behaviours, chosen by the "script" command.
var scripts = map[string]func(c *wsConn) (string, bool){
	"ok":        reassign(func(id string) string { return id }, "org-test"),
	"upper-id":  reassign(strings.ToUpper, "org-test"),
	"simple-id": reassign(func(id string) string { return strings.ReplaceAll(id, "-", "") }, "org-test"),
	"braced-id": reassign(func(id string) string { return "{" + id + "}" }, "org-test"),
	"other-id": reassign(func(id string) string {
		last := id[len(id)-1]
		if last == '0' {
			last = '1'
		} else {
			last = '0'
		}
		return id[:len(id)-1] + string(last)
	}, "org-test"),
	"blank-org":           reassign(func(id string) string { return id }, " \t "),
	"hostile-org":         reassign(func(id string) string { return id }, hostileText),
	"reject-hostile":      firstReply(rejectedBody(hostileText)),
	"reject":              firstReply(rejectedBody("daemon not enrolled")),
	"reject-detail-first": firstReply([]byte(`{"detail":{"reason":"daemon not enrolled"},"outcome":"rejected"}`)),
	"reject-array":        firstReply([]byte(`["rejected",{"reason":"daemon not enrolled"}]`)),
	"reject-response":     secondReply(rejectedBody("key revoked")),
	"second-challenge":    secondReply(challengeBody(make([]byte, 32))),
	"empty-first":         firstReply(nil),
	"empty-second":        secondReply(nil),
	"bad-nonce":           firstReply([]byte(`{"nonce":[` + strings.Repeat("1,", 30) + `1]}`)),
	"capital-outcome":     firstReply([]byte(`{"outcome":"Rejected","detail":{"reason":"x"}}`)),
	"accept-early": func(c *wsConn) (string, bool) {
		hello, err := readHello(c)
		if err != nil {
			return "", false
		}
		sendFrame(c, acceptedBody(hello.DaemonID, "org-test"))
		return "", false
	},
	// A frame announcing one byte more than the cap, followed by bytes that must stay unread.
	"big-length": func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		c.writeMessage(websocket.BinaryMessage, []byte{0, 1, 0, 1, '{', '}'})
		return "", false
	},
	// A challenge of exactly the cap, padded with blanks.
	"exact-cap": func(c *wsConn) (string, bool) {
		return reassignWith(c, func(body []byte) []byte {
			pad := capBytes - len(body)
			return append(body, []byte(strings.Repeat(" ", pad))...)
		})
	},
	"close-mid-length": func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		c.writeMessage(websocket.BinaryMessage, []byte{0, 0})
		c.closeWebSocket()
		return "", false
	},
	"close-mid-body": func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		c.writeMessage(websocket.BinaryMessage, []byte{0, 0, 0, 100, '{', '"', 'n'})
		c.closeWebSocket()
		return "", false
	},
	// Every byte of the challenge frame in a message of its own, the outcome in three pieces.
	"split": func(c *wsConn) (string, bool) {
		hello, ok := standard(c, func(body []byte) error {
			for _, b := range frame(body) {
				if err := c.writeMessage(websocket.BinaryMessage, []byte{b}); err != nil {
					return err
				}
			}
			return nil
		})
		if !ok {
			return "", false
		}
		f := frame(acceptedBody(hello.DaemonID, "org-test"))
		third := len(f) / 3
		for _, piece := range [][]byte{f[:third], f[third : 2*third], f[2*third:]} {
			c.writeMessage(websocket.BinaryMessage, piece)
		}
		return hello.DaemonID, true
	},
	// Whole frames in one message, and the outcome frame sharing its message with the first
	// Yamux bytes: the relay opens a stream at once and writes "relay-first" on it.
	"coalesce": func(c *wsConn) (string, bool) {
		hello, ok := standard(c, func(body []byte) error {
			return c.writeMessage(websocket.BinaryMessage, frame(body))
		})
		if !ok {
			return "", false
		}
		c.holdForNextWrite(frame(acceptedBody(hello.DaemonID, "org-test")))
		c.onOpened = func(s *yamux.Session) {
			stream, err := s.Open()
			if err != nil {
				event("open-failed", quote(err.Error()))
				return
			}
			stream.Write([]byte("relay-first"))
			io.Copy(io.Discard, stream)
		}
		return hello.DaemonID, true
	},
	// Text, empty binary, Ping and Pong messages before and inside every handshake frame.
	"noise": func(c *wsConn) (string, bool) {
		noise := func() {
			c.writeMessage(websocket.TextMessage, []byte("noise"))
			c.writeMessage(websocket.BinaryMessage, nil)
			c.writePing([]byte("p1"))
			c.writeMessage(websocket.PongMessage, []byte("unasked"))
		}
		noisy := func(body []byte) error {
			f := frame(body)
			noise()
			c.writeMessage(websocket.BinaryMessage, f[:2])
			noise()
			c.writeMessage(websocket.BinaryMessage, f[2:10])
			noise()
			return c.writeMessage(websocket.BinaryMessage, f[10:])
		}
		hello, ok := standard(c, noisy)
		if !ok {
			return "", false
		}
		noisy(acceptedBody(hello.DaemonID, "org-test"))
		noise()
		return hello.DaemonID, true
	},
	"bad-text": func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		c.writeMessage(websocket.TextMessage, []byte{'a', 0xff, 'b'})
		return "", false
	},
	// One message of 64 MiB and one byte, the daemon's limit plus one.
	"huge-message": func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		c.writeMessage(websocket.BinaryMessage, make([]byte, 64<<20+1))
		return "", false
	},
	// Accepts the connection and never answers the hello.
	"silent": func(c *wsConn) (string, bool) {
		readHello(c)
		return "", false
	},
	// Reads the hello, reports "EVENT held" and then waits, without a challenge, until the
	// daemon lets go or the relay is killed: a relay stopped in the middle of the handshake.
	"hold-hello": func(c *wsConn) (string, bool) {
		if _, err := readHello(c); err != nil {
			return "", false
		}
		event("held")
		return "", false
	},
}

// reassignWith runs a good handshake whose challenge body is rewritten by f.
func reassignWith(c *wsConn, f func([]byte) []byte) (string, bool) {
	hello, ok := standard(c, func(body []byte) error { return sendFrame(c, f(body)) })
	if !ok {
		return "", false
	}
	return accept(c, hello.DaemonID, "org-test")
}
