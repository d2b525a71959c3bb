package main

// An upload the workspace's server does not take: the relay POSTs over a new "http" stream and
// writes the body in Data frames until it is sent or a write fails, which shows how the daemon
// lets go of a stream whose relay side is still sending.
//
// Events:
//
//	EVENT upload-frame <name> <kind> <ms> <len> <start>
//	                                                 a frame the daemon sent on upload <name>,
//	                                                 <start> its first bytes, Go-quoted
//	EVENT upload-end <name> <ms> <reason>            the daemon's side of upload <name> ended
//	EVENT upload-write-failed <name> <ms> <body-bytes> <error>
//	                                                 a body write of upload <name> failed
//	EVENT upload-sent <name> <ms> <body-bytes>       the whole body of upload <name> went out
//
// Commands (on the newest scripted session):
//
//	upload <name> <stream> <workspace> <length> <chunk>
//	                                                 POST / with Content-Length <length> over a
//	                                                 new "http" stream, then the body in Data
//	                                                 frames of <chunk> bytes, one every
//	                                                 uploadPace, until it is sent or a write
//	                                                 fails; a write that stays blocked for
//	                                                 uploadWriteWait fails
//
// Times (ms) count from the relay's start, as the control events' do.

import (
	"errors"
	"fmt"
	"strconv"
	"time"
)

// uploadWriteWait bounds each body write, so that a stream the daemon forgot shows as a
// timed-out write instead of a writer blocked for good.
const uploadWriteWait = 20 * time.Second

// uploadPace spaces the body's writes: 16 KiB frames then go at 16 MiB/s, a client on a fast
// link, and a body of 100 MB outlasts the daemon's linger on any machine (unpaced, it would be
// gone in a fraction of it on loopback).
const uploadPace = time.Millisecond

func init() {
	commands["upload"] = func(r *relay, args []string) error {
		if len(args) != 5 {
			return errors.New("usage: upload <name> <stream> <workspace> <length> <chunk>")
		}
		n, err1 := strconv.ParseUint(args[1], 10, 32)
		length, err2 := strconv.ParseUint(args[3], 10, 64)
		chunk, err3 := strconv.Atoi(args[4])
		if err1 != nil || err2 != nil || err3 != nil || chunk <= 0 {
			return errors.New("bad upload numbers")
		}
		open := fmt.Sprintf(`{"workspace":"%s","channel":"http"}`, args[2])
		head := fmt.Sprintf("POST / HTTP/1.1\r\nHost: workspace\r\nContent-Type: application/octet-stream\r\n"+
			"Content-Length: %d\r\n\r\n", length)
		ds, err := openDataStream(args[0], uint32(n),
			encodeFrame(uint32(n), "open", []byte(open)), encodeFrame(uint32(n), "data", []byte(head)))
		if err != nil {
			return err
		}
		go uploadReplies(ds)
		go uploadBody(ds, length, chunk)
		return nil
	}
}

func sinceStart() string { return fmt.Sprint(time.Since(started).Milliseconds()) }

func uploadReplies(ds *dataStream) {
	for {
		h, payload, err := decodeFrame(ds.stream)
		if err != nil {
			event("upload-end", ds.name, sinceStart(), quote(err.Error()))
			return
		}
		event("upload-frame", ds.name, h.Kind, sinceStart(), fmt.Sprint(len(payload)),
			quote(string(firstBytes(payload))))
	}
}

func uploadBody(ds *dataStream, length uint64, chunk int) {
	body := make([]byte, chunk)
	pace := time.NewTicker(uploadPace)
	defer pace.Stop()
	var sent uint64
	for sent < length {
		n := uint64(chunk)
		if n > length-sent {
			n = length - sent
		}
		ds.stream.SetWriteDeadline(time.Now().Add(uploadWriteWait))
		if _, err := ds.stream.Write(encodeFrame(ds.number, "data", body[:n])); err != nil {
			event("upload-write-failed", ds.name, sinceStart(), fmt.Sprint(sent), quote(err.Error()))
			return
		}
		sent += n
		<-pace.C
	}
	event("upload-sent", ds.name, sinceStart(), fmt.Sprint(sent))
}
