-- wrk script of the server load benchmark: every request posts the typical
-- call, a methodCall with one struct holding VLXMLRPCKey, as an XML-RPC
-- client writes it, on kept-alive connections. No per-response Lua hook (it
-- would cost the client more than the servers); the driver checks the answer
-- once before the load.
wrk.method = "POST"
wrk.path = "/RPC2"
wrk.headers["Content-Type"] = "text/xml"
wrk.body = [[<?xml version="1.0"?>
<methodCall>
   <methodName>GetCount</methodName>
   <params>
   <param>
<value><struct>
<member><name>VLXMLRPCKey</name><value><string>Xk3f9Qm2Lp7Rt5Vw8Yz1A</string></value></member>
</struct></value>
   </param>
   </params>
</methodCall>
]]

done = function(summary, latency, requests)
  io.write(string.format("VLX-RESULT rps=%.1f p99_us=%.1f requests=%d errors=%d\n",
                         summary.requests / (summary.duration / 1e6),
                         latency:percentile(99), summary.requests,
                         summary.errors.status + summary.errors.connect +
                         summary.errors.read + summary.errors.write + summary.errors.timeout))
end
