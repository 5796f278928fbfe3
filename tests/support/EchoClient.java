// A Java client (aXMLRPC, Debian's libaxmlrpc-java) that sends our echo
// server a date, which aXMLRPC writes in the basic ISO 8601 form
// 19980717T140855, alone and inside an array, and prints what came back, one
// value a line, dates as yyyy-MM-dd HH:mm:ss.
import de.timroes.axmlrpc.XMLRPCClient;
import java.net.URL;
import java.text.SimpleDateFormat;
import java.util.Calendar;
import java.util.Date;

public class EchoClient {
    public static void main(String[] args) throws Exception {
        XMLRPCClient client = new XMLRPCClient(new URL(args[0]));
        Calendar when = Calendar.getInstance();
        when.clear();
        when.set(1998, Calendar.JULY, 17, 14, 8, 55);
        SimpleDateFormat format = new SimpleDateFormat("yyyy-MM-dd HH:mm:ss");
        Object alone = client.call("echo", when.getTime());
        System.out.println(format.format((Date) alone));
        Object[] array = (Object[]) client.call("echo", new Object[] {when.getTime(), "x"});
        System.out.println(format.format((Date) array[0]) + " " + array[1]);
    }
}
