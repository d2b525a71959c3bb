package main

import (
	"bytes"
	"io"
	"net"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// wsConn is the relay's side of the byte stream: binary message payloads read as one stream,
// each write one binary message. Non-binary messages are skipped when reading.
type wsConn struct {
	ws      *websocket.Conn
	readMu  sync.Mutex
	cur     io.Reader
	writeMu sync.Mutex
	// prefix is sent in front of the next write, in the same message.
	prefix []byte
	// onOpened, when set, runs once the Yamux session is up.
	onOpened func(*yamux.Session)
	// reading is closed while the relay reads nothing of the connection (the "stall" command).
	reading gate
}

func newWsConn(ws *websocket.Conn) *wsConn { return &wsConn{ws: ws} }

func (c *wsConn) Read(p []byte) (int, error) {
	c.reading.wait()
	c.readMu.Lock()
	defer c.readMu.Unlock()
	for {
		if c.cur != nil {
			n, err := c.cur.Read(p)
			if err == io.EOF {
				c.cur = nil
				if n > 0 {
					return n, nil
				}
				continue
			}
			return n, err
		}
		kind, r, err := c.ws.NextReader()
		if err != nil {
			return 0, io.EOF
		}
		if kind == websocket.BinaryMessage {
			c.cur = r
		}
	}
}

func (c *wsConn) Write(p []byte) (int, error) {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	data := p
	if c.prefix != nil {
		data = append(c.prefix, p...)
		c.prefix = nil
	}
	if err := c.ws.WriteMessage(websocket.BinaryMessage, data); err != nil {
		return 0, err
	}
	return len(p), nil
}

// writeMessage sends one binary message as it is, bypassing the prefix.
func (c *wsConn) writeMessage(kind int, data []byte) error {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	return c.ws.WriteMessage(kind, data)
}

func (c *wsConn) writePing(data []byte) error {
	return c.ws.WriteControl(websocket.PingMessage, data, time.Now().Add(5*time.Second))
}

// closeWebSocket sends a Close message and ends the connection.
func (c *wsConn) closeWebSocket() {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	c.ws.WriteControl(websocket.CloseMessage,
		websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), time.Now().Add(5*time.Second))
	c.ws.Close()
}

// holdForNextWrite makes the next write carry b in front, in one message.
func (c *wsConn) holdForNextWrite(b []byte) {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	c.prefix = append([]byte(nil), b...)
}

func (c *wsConn) startOpened(s *yamux.Session) {
	if c.onOpened != nil {
		go c.onOpened(s)
	}
}

func (c *wsConn) Close() error                       { return c.ws.Close() }
func (c *wsConn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *wsConn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *wsConn) SetDeadline(t time.Time) error      { return c.ws.UnderlyingConn().SetDeadline(t) }
func (c *wsConn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *wsConn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }

// frame is one handshake frame: the 4-byte big-endian length, then the body.
func frame(body []byte) []byte {
	var b bytes.Buffer
	n := len(body)
	b.Write([]byte{byte(n >> 24), byte(n >> 16), byte(n >> 8), byte(n)})
	b.Write(body)
	return b.Bytes()
}
