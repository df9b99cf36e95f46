// The capture helper's text. Kept compact: every byte counts against the command-line limit of the
// encoded form.

#include "computer/capture_helper_script.hpp"

namespace computer::windows {

namespace {

constexpr std::string_view script = R"PS($ErrorActionPreference='Stop'
$ProgressPreference='SilentlyContinue'
[Console]::OutputEncoding=New-Object System.Text.UTF8Encoding($false)
$src=@'
using System;using System.Collections.Generic;using System.Diagnostics;using System.Drawing;
using System.Drawing.Drawing2D;using System.Drawing.Imaging;using System.IO;
using System.Runtime.InteropServices;using System.Text;using System.Windows.Automation;
public static class BrevaroCapture{
[StructLayout(LayoutKind.Sequential)]public struct Rect{public int Left;public int Top;public int Right;public int Bottom;}
public class Result{public string image;public int width;public int height;public string text;public bool truncated;public string textError;public string error;}
class Failure:Exception{public Failure(string m):base(m){}}
[DllImport("user32.dll")]static extern bool IsWindow(IntPtr h);
[DllImport("user32.dll")]static extern bool IsWindowVisible(IntPtr h);
[DllImport("user32.dll")]static extern bool IsIconic(IntPtr h);
[DllImport("user32.dll")]static extern uint GetWindowThreadProcessId(IntPtr h,out uint p);
[DllImport("user32.dll")]static extern bool GetWindowRect(IntPtr h,out Rect r);
[DllImport("user32.dll")]static extern bool GetWindowDisplayAffinity(IntPtr h,out uint a);
[DllImport("user32.dll")]static extern bool PrintWindow(IntPtr h,IntPtr dc,uint f);
[DllImport("user32.dll")]static extern IntPtr GetForegroundWindow();
[DllImport("user32.dll")]static extern IntPtr SetThreadDpiAwarenessContext(IntPtr c);
[DllImport("user32.dll")]static extern IntPtr OpenInputDesktop(uint f,bool i,uint a);
[DllImport("user32.dll")]static extern bool CloseDesktop(IntPtr d);
[DllImport("user32.dll",CharSet=CharSet.Unicode)]static extern bool GetUserObjectInformation(IntPtr o,int i,StringBuilder b,int l,out int n);
[DllImport("dwmapi.dll")]static extern int DwmGetWindowAttribute(IntPtr h,int a,out int v,int s);
const int MaxText=16000,MaxValue=2000,MaxNodes=384,MaxDepth=32,MaxMillis=1500;
public static Result Run(long handle,uint pid,long started,int left,int top,int right,int bottom,bool image,bool text,bool foreground){
try{
SetThreadDpiAwarenessContext(new IntPtr(-4));
IntPtr w=new IntPtr(handle);
Rect e=new Rect();e.Left=left;e.Top=top;e.Right=right;e.Bottom=bottom;
Result r=new Result();
Verify(w,pid,started,e,foreground);
if(image){Capture(w,e,r);Verify(w,pid,started,e,foreground);}
if(text){
try{Inspect(w,pid,started,e,foreground,r);}
catch(Exception){if(!image)throw;r.textError="Windows could not read accessible text from this window";r.text=null;}
}
Verify(w,pid,started,e,foreground);
return r;
}catch(Exception x){Result f=new Result();f.error=x.Message;return f;}
}
static void Verify(IntPtr w,uint pid,long started,Rect e,bool foreground){
uint p;
if(!IsWindow(w)||!IsWindowVisible(w)||IsIconic(w)||GetWindowThreadProcessId(w,out p)==0||p!=pid)throw new Failure("The selected window is unavailable");
using(Process proc=Process.GetProcessById((int)pid)){
if(proc.HasExited||proc.StartTime.ToUniversalTime().ToFileTimeUtc()!=started)throw new Failure("The selected process changed");
}
Rect r;
if(!GetWindowRect(w,out r)||r.Left!=e.Left||r.Top!=e.Top||r.Right!=e.Right||r.Bottom!=e.Bottom)throw new Failure("The selected window moved or resized");
uint a;
if(GetWindowDisplayAffinity(w,out a)&&a!=0)throw new Failure("The selected window does not permit capture");
int c;
if(DwmGetWindowAttribute(w,14,out c,4)!=0||c!=0)throw new Failure("The selected window is hidden");
if(foreground&&GetForegroundWindow()!=w)throw new Failure("The foreground application changed");
const string locked="An unlocked interactive desktop is required";
IntPtr d=OpenInputDesktop(0,false,1);
if(d==IntPtr.Zero)throw new Failure(locked);
try{
StringBuilder n=new StringBuilder(256);int need;
if(!GetUserObjectInformation(d,2,n,512,out need)||!string.Equals(n.ToString(),"Default",StringComparison.OrdinalIgnoreCase))throw new Failure(locked);
}finally{CloseDesktop(d);}
}
static void Capture(IntPtr w,Rect e,Result r){
int width=e.Right-e.Left,height=e.Bottom-e.Top;
if(width<80||height<60||width>8192||height>8192||(long)width*height>32000000)throw new Failure("The selected window dimensions are unsupported");
using(Bitmap b=new Bitmap(width,height,PixelFormat.Format24bppRgb)){
using(Graphics g=Graphics.FromImage(b)){
g.Clear(Color.FromArgb(1,2,3));
IntPtr dc=g.GetHdc();bool ok;
try{ok=PrintWindow(w,dc,2);}finally{g.ReleaseHdc(dc);}
if(!ok)throw new Failure("Windows could not render this window for capture");
}
if(Blank(b,width,height))throw new Failure("This window returned a blank or protected frame; PrintWindow may not support this application");
double s=Math.Min(1.0,2048.0/Math.Max(width,height));
int sw=Math.Max(1,(int)Math.Round(width*s,MidpointRounding.ToEven)),sh=Math.Max(1,(int)Math.Round(height*s,MidpointRounding.ToEven));
using(Bitmap t=new Bitmap(sw,sh,PixelFormat.Format24bppRgb)){
using(Graphics g=Graphics.FromImage(t)){g.InterpolationMode=InterpolationMode.HighQualityBicubic;g.DrawImage(b,0,0,sw,sh);}
using(MemoryStream m=new MemoryStream()){
t.Save(m,ImageFormat.Png);
if(m.Length>8*1024*1024)throw new Failure("The captured image is too large");
r.image=Convert.ToBase64String(m.ToArray());r.width=sw;r.height=sh;
}
}
}
}
static bool Blank(Bitmap b,int width,int height){
int sy=Math.Max(1,height/64),sx=Math.Max(1,width/64);
for(int y=0;y<height;y+=sy)for(int x=0;x<width;x+=sx){Color c=b.GetPixel(x,y);if(c.R>3||c.G>3||c.B>3)return false;}
return true;
}
static void Inspect(IntPtr w,uint pid,long started,Rect e,bool foreground,Result r){
Stopwatch clock=Stopwatch.StartNew();
AutomationElement root=AutomationElement.FromHandle(w);
if(root==null||new IntPtr(root.Current.NativeWindowHandle)!=w||root.Current.ProcessId!=(int)pid)throw new Failure("The accessible window does not match the selected window");
TreeWalker walker=TreeWalker.ControlViewWalker;
Queue<KeyValuePair<AutomationElement,int>> queue=new Queue<KeyValuePair<AutomationElement,int>>();
queue.Enqueue(new KeyValuePair<AutomationElement,int>(root,0));
StringBuilder o=new StringBuilder();HashSet<string> seen=new HashSet<string>(StringComparer.Ordinal);
int count=0;
while(queue.Count>0){
count++;
if(count>MaxNodes||clock.ElapsedMilliseconds>MaxMillis||o.Length>=MaxText){r.truncated=true;break;}
Verify(w,pid,started,e,foreground);
KeyValuePair<AutomationElement,int> item=queue.Dequeue();
try{
AutomationElement node=item.Key;
AutomationElement.AutomationElementInformation info=node.Current;
if(info.ProcessId!=(int)pid||info.IsPassword||info.IsOffscreen)continue;
Append(o,seen,info.Name,r);
AutomationElement child=walker.GetFirstChild(node);
object pattern;
if(child==null&&node.TryGetCurrentPattern(TextPattern.Pattern,out pattern))Append(o,seen,((TextPattern)pattern).DocumentRange.GetText(MaxValue+1),r);
if(item.Value>=MaxDepth){r.truncated=true;continue;}
while(child!=null){
if(queue.Count+count>=MaxNodes||clock.ElapsedMilliseconds>MaxMillis){r.truncated=true;break;}
queue.Enqueue(new KeyValuePair<AutomationElement,int>(child,item.Value+1));
child=walker.GetNextSibling(child);
}
}catch(ElementNotAvailableException){r.truncated=true;}
}
Verify(w,pid,started,e,foreground);
r.text=o.ToString().Trim();
}
static string Cut(string v,int n){
if(n<=0)return "";
if(v.Length<=n)return v;
if(char.IsHighSurrogate(v[n-1]))n--;
return v.Substring(0,n);
}
static void Append(StringBuilder o,HashSet<string> seen,string v,Result r){
if(string.IsNullOrWhiteSpace(v)||o.Length>=MaxText)return;
v=v.Trim();
if(v.Length>MaxValue){v=Cut(v,MaxValue);r.truncated=true;}
if(!seen.Add(v))return;
int room=MaxText-o.Length;
if(v.Length+1>room){v=Cut(v,Math.Max(0,room-1));r.truncated=true;}
o.Append(v).Append('\n');
}
}
'@
try{
Add-Type -TypeDefinition $src -ReferencedAssemblies System.Drawing,UIAutomationClient,UIAutomationTypes,WindowsBase
$q=[Console]::In.ReadToEnd()|ConvertFrom-Json
$r=[BrevaroCapture]::Run([long]$q.handle,[uint32]$q.pid,[long]$q.started,[int]$q.left,[int]$q.top,[int]$q.right,[int]$q.bottom,[bool]$q.image,[bool]$q.text,[bool]$q.foreground)
[Console]::Out.Write(($r|ConvertTo-Json -Depth 4 -Compress))
}catch{
[Console]::Out.Write('{"error":"Windows capture helper could not initialize; Windows PowerShell and UI Automation are required"}')
exit 1
}
)PS";

}  // namespace

std::string_view capture_helper_script() {
  return script;
}

}  // namespace computer::windows
