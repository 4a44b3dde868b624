// Package relay holds what both benchmark peers need of the relay's byte
// formats: datagram frames, control frames on a stream, fragment
// reassembly, and the SPKI pin of a certificate. Kept to what a front and a
// client exchange while relaying game datagrams.
package relay

import (
	"crypto/sha256"
	"crypto/x509"
	"encoding/base64"
	"errors"
	"io"
	"time"
)

// The application protocols, in the launcher's order of preference.
var ALPN = []string{"tarn-relay/6", "tarn-relay/5"}

const (
	Version       = 2
	TypeData      = 0
	TypeAuth      = 1
	TypeKeepAlive = 2
	TypeFragment  = 3
	TypeCount     = 4
	TypeTCP       = 5

	DataHdr = 4
	FragHdr = 8
	// The datagram budget a client starts with: game datagrams that do not
	// fit into it after the data header travel as bulk frames.
	DefaultBudget = 1000
	MaxControl    = 65535
)

func hdr(typ byte) byte { return Version<<4 | typ&0x0f }

// EncodeData is one game datagram as a data datagram frame.
func EncodeData(flow byte, srcPort uint16, payload []byte) []byte {
	b := make([]byte, DataHdr+len(payload))
	b[0] = hdr(TypeData)
	b[1] = flow
	b[2] = byte(srcPort >> 8)
	b[3] = byte(srcPort)
	copy(b[DataHdr:], payload)
	return b
}

// Frame is a decoded datagram frame; Payload points into the decoded buffer.
type Frame struct {
	Type    byte
	Flow    byte
	SrcPort uint16
	MsgID   uint16
	FragIdx byte
	FragCnt byte
	Payload []byte
}

var ErrShort = errors.New("frame: short buffer")

func Decode(b []byte) (Frame, error) {
	var f Frame
	if len(b) == 0 {
		return f, ErrShort
	}
	if b[0]>>4 != Version {
		return f, errors.New("frame: bad version")
	}
	f.Type = b[0] & 0x0f
	switch f.Type {
	case TypeData:
		if len(b) < DataHdr {
			return f, ErrShort
		}
		f.Flow = b[1]
		f.SrcPort = uint16(b[2])<<8 | uint16(b[3])
		f.Payload = b[DataHdr:]
	case TypeAuth:
		f.Payload = b[1:]
	case TypeKeepAlive:
	case TypeFragment:
		if len(b) < FragHdr {
			return f, ErrShort
		}
		f.Flow = b[1]
		f.MsgID = uint16(b[2])<<8 | uint16(b[3])
		f.FragIdx = b[4]
		f.FragCnt = b[5]
		f.SrcPort = uint16(b[6])<<8 | uint16(b[7])
		f.Payload = b[FragHdr:]
	default:
		return f, errors.New("frame: unknown type")
	}
	return f, nil
}

// WriteControl writes one control frame in a single write, so writers that
// share a stream only need to serialise whole calls.
func WriteControl(w io.Writer, typ byte, payload []byte) error {
	if len(payload) > MaxControl {
		return errors.New("frame: control payload too large")
	}
	b := make([]byte, 3+len(payload))
	b[0] = hdr(typ)
	b[1] = byte(len(payload) >> 8)
	b[2] = byte(len(payload))
	copy(b[3:], payload)
	_, err := w.Write(b)
	return err
}

// Bulk is the control-frame payload of a game datagram too large for a
// datagram: flow, source port, then the datagram.
func Bulk(flow byte, srcPort uint16, payload []byte) []byte {
	b := make([]byte, 3+len(payload))
	b[0] = flow
	b[1] = byte(srcPort >> 8)
	b[2] = byte(srcPort)
	copy(b[3:], payload)
	return b
}

// ReadControl reads one control frame.
func ReadControl(r io.Reader) (byte, []byte, error) {
	var h [3]byte
	if _, err := io.ReadFull(r, h[:]); err != nil {
		return 0, nil, err
	}
	if h[0]>>4 != Version {
		return 0, nil, errors.New("frame: bad control version")
	}
	l := int(h[1])<<8 | int(h[2])
	if l == 0 {
		return h[0] & 0x0f, nil, nil
	}
	p := make([]byte, l)
	_, err := io.ReadFull(r, p)
	return h[0] & 0x0f, p, err
}

// Pin is the standard base64 of the SHA-256 of a certificate's DER
// SubjectPublicKeyInfo: what the launcher pins a front by.
func Pin(c *x509.Certificate) string {
	d := sha256.Sum256(c.RawSubjectPublicKeyInfo)
	return base64.StdEncoding.EncodeToString(d[:])
}

// Reassembler joins fragment frames into messages. Partials older than two
// seconds are dropped, and at most 256 are held, so a peer that never
// completes its messages cannot pin memory.
type Reassembler struct {
	parts map[uint32]*partial
}

type partial struct {
	chunks [][]byte
	have   int
	born   time.Time
}

func NewReassembler() *Reassembler { return &Reassembler{parts: map[uint32]*partial{}} }

// Add takes one decoded fragment; it returns the whole message once its last
// missing fragment arrives.
func (r *Reassembler) Add(f Frame, now time.Time) ([]byte, bool) {
	for k, p := range r.parts {
		if now.Sub(p.born) > 2*time.Second {
			delete(r.parts, k)
		}
	}
	if f.FragCnt == 0 {
		return nil, false
	}
	key := uint32(f.Flow)<<16 | uint32(f.MsgID)
	p := r.parts[key]
	if p == nil {
		if len(r.parts) >= 256 {
			return nil, false
		}
		p = &partial{chunks: make([][]byte, f.FragCnt), born: now}
		r.parts[key] = p
	}
	if int(f.FragIdx) >= len(p.chunks) || p.chunks[f.FragIdx] != nil {
		return nil, false
	}
	p.chunks[f.FragIdx] = append([]byte{}, f.Payload...)
	p.have++
	if p.have < len(p.chunks) {
		return nil, false
	}
	delete(r.parts, key)
	var msg []byte
	for _, c := range p.chunks {
		msg = append(msg, c...)
	}
	return msg, true
}

// ReceiveDatagrams reads relay datagrams until receive fails and hands each
// game datagram to deliver: data frames at once (with the whole datagram as
// raw), fragmented ones once complete (raw nil). Other frames are skipped.
func ReceiveDatagrams(receive func() ([]byte, error), deliver func(flow byte, srcPort uint16, payload, raw []byte)) {
	r := NewReassembler()
	for {
		m, err := receive()
		if err != nil {
			return
		}
		f, err := Decode(m)
		if err != nil {
			continue
		}
		switch f.Type {
		case TypeData:
			deliver(f.Flow, f.SrcPort, f.Payload, m)
		case TypeFragment:
			if msg, ok := r.Add(f, time.Now()); ok {
				deliver(f.Flow, f.SrcPort, msg, nil)
			}
		}
	}
}
