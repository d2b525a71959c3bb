// Package wsstream carries one ordered byte stream over binary WebSocket messages, the shape
// hashicorp Yamux takes as its connection: message payloads read as one stream, each write one
// binary message. The Go peers share it; the GOPATH root above src/ is added to theirs.
package wsstream

import (
	"io"
	"net"
	"sync"
	"time"

	"github.com/gorilla/websocket"
)

// Conn is a net.Conn over a gorilla WebSocket. Reads skip messages that are not binary; one
// read and one write run at a time.
type Conn struct {
	ws      *websocket.Conn
	readMu  sync.Mutex
	cur     io.Reader
	writeMu sync.Mutex
}

// New wraps ws.
func New(ws *websocket.Conn) *Conn { return &Conn{ws: ws} }

// Read returns bytes of the current binary message's payload, moving on to the next binary
// message at its end. Any failure of the WebSocket reads as the end of the stream.
func (c *Conn) Read(p []byte) (int, error) {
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

// Write sends p as one binary message.
func (c *Conn) Write(p []byte) (int, error) {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	if err := c.ws.WriteMessage(websocket.BinaryMessage, p); err != nil {
		return 0, err
	}
	return len(p), nil
}

// Locked runs f with the write lock held, so that what f writes on ws stays apart from the
// stream's writes.
func (c *Conn) Locked(f func(ws *websocket.Conn) error) error {
	c.writeMu.Lock()
	defer c.writeMu.Unlock()
	return f(c.ws)
}

// WebSocket is the connection under the stream, for control frames, which gorilla lets run
// beside a write.
func (c *Conn) WebSocket() *websocket.Conn { return c.ws }

func (c *Conn) Close() error                       { return c.ws.Close() }
func (c *Conn) LocalAddr() net.Addr                { return c.ws.LocalAddr() }
func (c *Conn) RemoteAddr() net.Addr               { return c.ws.RemoteAddr() }
func (c *Conn) SetDeadline(t time.Time) error      { return c.ws.UnderlyingConn().SetDeadline(t) }
func (c *Conn) SetReadDeadline(t time.Time) error  { return c.ws.SetReadDeadline(t) }
func (c *Conn) SetWriteDeadline(t time.Time) error { return c.ws.SetWriteDeadline(t) }
