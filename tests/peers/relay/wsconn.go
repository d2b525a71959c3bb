package main

import (
	"bytes"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"ostreld/wsstream"
)

// wsConn is the relay's side of the byte stream (see wsstream), with the relay's own steps:
// a prefix held for the next write, whole messages of any kind, and a gate on reading.
type wsConn struct {
	*wsstream.Conn
	// prefix is sent in front of the next write, in the same message; guarded by the write lock.
	prefix []byte
	// onOpened, when set, runs once the Yamux session is up.
	onOpened func(*yamux.Session)
	// reading is closed while the relay reads nothing of the connection (the "stall" command).
	reading gate
}

func newWsConn(ws *websocket.Conn) *wsConn { return &wsConn{Conn: wsstream.New(ws)} }

func (c *wsConn) Read(p []byte) (int, error) {
	c.reading.wait()
	return c.Conn.Read(p)
}

func (c *wsConn) Write(p []byte) (int, error) {
	err := c.Locked(func(ws *websocket.Conn) error {
		data := p
		if c.prefix != nil {
			data = append(c.prefix, p...)
			c.prefix = nil
		}
		return ws.WriteMessage(websocket.BinaryMessage, data)
	})
	if err != nil {
		return 0, err
	}
	return len(p), nil
}

// writeMessage sends one binary message as it is, bypassing the prefix.
func (c *wsConn) writeMessage(kind int, data []byte) error {
	return c.Locked(func(ws *websocket.Conn) error { return ws.WriteMessage(kind, data) })
}

func (c *wsConn) writePing(data []byte) error {
	return c.WebSocket().WriteControl(websocket.PingMessage, data, time.Now().Add(5*time.Second))
}

// closeWebSocket sends a Close message and ends the connection.
func (c *wsConn) closeWebSocket() {
	c.Locked(func(ws *websocket.Conn) error {
		ws.WriteControl(websocket.CloseMessage,
			websocket.FormatCloseMessage(websocket.CloseNormalClosure, ""), time.Now().Add(5*time.Second))
		return ws.Close()
	})
}

// holdForNextWrite makes the next write carry b in front, in one message.
func (c *wsConn) holdForNextWrite(b []byte) {
	c.Locked(func(*websocket.Conn) error {
		c.prefix = append([]byte(nil), b...)
		return nil
	})
}

func (c *wsConn) startOpened(s *yamux.Session) {
	if c.onOpened != nil {
		go c.onOpened(s)
	}
}

// frame is one handshake frame: the 4-byte big-endian length, then the body.
func frame(body []byte) []byte {
	var b bytes.Buffer
	n := len(body)
	b.Write([]byte{byte(n >> 24), byte(n >> 16), byte(n >> 8), byte(n)})
	b.Write(body)
	return b.Bytes()
}
