// wirepeer reads stream frames on standard input, decodes each with Go's encoding/json (the
// header strictly: exactly "stream" and "kind"; Event payloads as control records, Open
// payloads as stream-open records) and writes every frame back on standard output in Go's own
// encoding: header keys in another order plus an extra key, payload objects with their keys
// sorted and Go's escapes (\u003c, \u0026, ...). Any frame it cannot read ends it with status 1.
package main

import (
	"bufio"
	"bytes"
	"encoding/binary"
	"encoding/json"
	"fmt"
	"io"
	"os"
)

type header struct {
	Stream uint32 `json:"stream"`
	Kind   string `json:"kind"`
}

type goHeader struct {
	Kind   string `json:"kind"`
	Extra  []any  `json:"extra"`
	Stream uint32 `json:"stream"`
}

func strict(data []byte, v any) error {
	d := json.NewDecoder(bytes.NewReader(data))
	d.DisallowUnknownFields()
	d.UseNumber()
	if err := d.Decode(v); err != nil {
		return err
	}
	if d.More() {
		return fmt.Errorf("trailing data")
	}
	return nil
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "wirepeer: "+format+"\n", args...)
	os.Exit(1)
}

func main() {
	in := bufio.NewReader(os.Stdin)
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for n := 0; ; n++ {
		var length [4]byte
		if _, err := io.ReadFull(in, length[:]); err == io.EOF {
			return
		} else if err != nil {
			fail("frame %d: length: %v", n, err)
		}
		body := make([]byte, binary.BigEndian.Uint32(length[:]))
		if _, err := io.ReadFull(in, body); err != nil {
			fail("frame %d: body: %v", n, err)
		}
		if len(body) < 4 {
			fail("frame %d: short body", n)
		}
		h := binary.LittleEndian.Uint32(body[:4])
		if uint64(len(body)) < 4+uint64(h) {
			fail("frame %d: header length %d beyond the body", n, h)
		}
		var hdr header
		if err := strict(body[4:4+h], &hdr); err != nil {
			fail("frame %d: header %q: %v", n, body[4:4+h], err)
		}
		payload := body[4+h:]
		switch hdr.Kind {
		case "event", "open":
			var record map[string]any
			if err := strict(payload, &record); err != nil {
				fail("frame %d: payload %q: %v", n, payload, err)
			}
			want := "op"
			if hdr.Kind == "open" {
				want = "workspace"
			}
			if _, ok := record[want]; !ok {
				fail("frame %d: payload without %q", n, want)
			}
			var err error
			if payload, err = json.Marshal(record); err != nil {
				fail("frame %d: %v", n, err)
			}
		case "data", "close", "ping":
		default:
			fail("frame %d: unknown kind %q", n, hdr.Kind)
		}
		hb, err := json.Marshal(goHeader{Kind: hdr.Kind, Extra: []any{1, map[string]any{"x": nil}}, Stream: hdr.Stream})
		if err != nil {
			fail("frame %d: %v", n, err)
		}
		var enc bytes.Buffer
		binary.Write(&enc, binary.LittleEndian, uint32(len(hb)))
		enc.Write(hb)
		enc.Write(payload)
		binary.Write(out, binary.BigEndian, uint32(enc.Len()))
		out.Write(enc.Bytes())
	}
}
