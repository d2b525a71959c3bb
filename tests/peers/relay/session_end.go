package main

import (
	"encoding/binary"
	"errors"
	"strconv"

	"github.com/gorilla/websocket"
)

// Raw Yamux frames the relay writes into the current session's connection, beside hashicorp's
// own writes: each is one whole WebSocket message, so it never splits one of the session's
// frames, and the tests send them while the session is idle.

// yamuxFrame is a 12-byte Yamux header: version, type, flags, stream id, length.
func yamuxFrame(version, kind byte, flags uint16, stream, length uint32) []byte {
	b := make([]byte, 12)
	b[0] = version
	b[1] = kind
	binary.BigEndian.PutUint16(b[2:], flags)
	binary.BigEndian.PutUint32(b[4:], stream)
	binary.BigEndian.PutUint32(b[8:], length)
	return b
}

const (
	yamuxWindowUpdate = 1
	yamuxGoAway       = 3
	yamuxFlagRST      = 8
)

func writeRaw(b []byte) error {
	cs, err := currentSession()
	if err != nil {
		return err
	}
	return cs.conn.writeMessage(websocket.BinaryMessage, b)
}

func init() {
	// Resets the control stream (RST) and keeps the connection.
	commands["ctl-reset"] = func(r *relay, args []string) error {
		cs, err := currentSession()
		if err != nil {
			return err
		}
		return writeRaw(yamuxFrame(0, yamuxWindowUpdate, yamuxFlagRST, cs.control.StreamID(), 0))
	}
	// Sends GoAway with the code given and keeps the connection.
	commands["goaway"] = func(r *relay, args []string) error {
		if len(args) != 1 {
			return errors.New("usage: goaway <code>")
		}
		code, err := strconv.ParseUint(args[0], 10, 32)
		if err != nil {
			return err
		}
		return writeRaw(yamuxFrame(0, yamuxGoAway, 0, 0, uint32(code)))
	}
	// Sends a Yamux header of protocol version 1, which no peer may send.
	commands["bad-version"] = func(r *relay, args []string) error {
		return writeRaw(yamuxFrame(1, yamuxWindowUpdate, 0, 1, 0))
	}
}
