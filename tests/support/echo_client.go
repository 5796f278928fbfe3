// A Go client (github.com/kolo/xmlrpc, built offline from Debian's package)
// that sends our echo server an array of base64 values and a date, and
// prints what came back as JSON: {"array": [...], "date": "RFC 3339"}.
// Go's base64 decoder refuses blanks inside the text, so an array written
// with them fails here.
package main

import (
	"encoding/base64"
	"encoding/json"
	"fmt"
	"os"
	"time"

	"github.com/kolo/xmlrpc"
)

func fail(what string, err error) {
	fmt.Fprintln(os.Stderr, what+":", err)
	os.Exit(1)
}

func main() {
	client, err := xmlrpc.NewClient(os.Args[1], nil)
	if err != nil {
		fail("client", err)
	}
	all := make([]byte, 256)
	for i := range all {
		all[i] = byte(i)
	}
	var items []interface{}
	sent := []interface{}{}
	for _, b := range [][]byte{[]byte("hi"), all} {
		sent = append(sent, xmlrpc.Base64(base64.StdEncoding.EncodeToString(b)))
	}
	if err := client.Call("echo", []interface{}{sent}, &items); err != nil {
		fail("array", err)
	}
	// kolo hands base64 over as its text; Go's own decoder reads it.
	array := []string{}
	for _, item := range items {
		text, ok := item.(string)
		if !ok {
			fail("array", fmt.Errorf("not base64: %T", item))
		}
		b, err := base64.StdEncoding.DecodeString(text)
		if err != nil {
			fail("array", err)
		}
		array = append(array, base64.StdEncoding.EncodeToString(b))
	}
	var when time.Time
	if err := client.Call("echo", time.Date(1998, 7, 17, 14, 8, 55, 0, time.UTC), &when); err != nil {
		fail("date", err)
	}
	out, _ := json.Marshal(map[string]interface{}{"array": array, "date": when.Format(time.RFC3339)})
	fmt.Println(string(out))
}
